#include "savestate/rewind.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "savestate/savestate.h"

namespace {

struct entry_t {
    int64_t frame;
    uint64_t offset;  // of its difference in the arena
    uint64_t length;
};

struct history_t {
    uint8_t* block;  // everything below lives in it
    size_t block_size;
    size_t image_size;
    uint8_t* oldest;   // image of the oldest frame
    uint8_t* newest;   // image of the newest frame
    uint8_t* capture;  // the image being captured
    uint8_t* code;     // its difference, before it goes into the arena
    entry_t* entries;  // circular, `capacity` of them
    int64_t capacity, first, count;
    uint8_t* arena;
    size_t arena_size;
    // Differences are stored in frame order around the arena: from `tail` (the oldest entry's)
    // up to `write`; or, while the newest `wrapped` entries lie at the start of the arena, from
    // `tail` to `wrap_end` and on from 0 up to `write`.
    size_t tail, write, wrap_end, used;
    int64_t wrapped;
};
history_t history;

// Fresh history memory is mapped by the kernel on first touch, a page fault each 4 KiB, which a
// capture would pay for on the frame. A worker maps it in beforehand: the fixed part at once, the
// arena a few megabytes ahead of the highest byte written, so capturing only ever writes to
// pages already there. The worker asks the kernel to populate the pages without writing them, so
// it never touches bytes the capture writes.
constexpr size_t prefault_lead = 8u << 20;
struct prefault_t {
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake;
    size_t wanted;  // bytes of the block from its start that should be mapped
    size_t asked;   // the last `wanted` the capture side asked for (its own copy, no lock)
    std::atomic<size_t> ready;  // bytes mapped so far
    bool quit;
    ~prefault_t();  // a program that ends without rewind_stop still ends cleanly
};
prefault_t prefault;

void prefault_main() {
    prefault_t& p = prefault;
    const size_t page = 4096;
    size_t done = 0;
    std::unique_lock<std::mutex> hold(p.lock);
    for (;;) {
        p.wake.wait(hold, [&] { return p.quit || p.wanted > done; });
        if (p.quit) return;
        const size_t wanted = p.wanted;
        hold.unlock();
        // A megabyte at a time, so that stopping never waits long.
        while (done < wanted) {
            const size_t n = std::min<size_t>(wanted - done, 1u << 20);
            if (madvise(history.block + done, (n + page - 1) / page * page, MADV_POPULATE_WRITE) != 0) {
                done = SIZE_MAX;  // not supported, or no memory now: pages are mapped on first use instead
                break;
            }
            done += n;
            p.ready.store(done, std::memory_order_relaxed);
            std::lock_guard<std::mutex> check(p.lock);
            if (p.quit) return;
        }
        hold.lock();
    }
}

void prefault_ask(size_t bytes) {
    prefault_t& p = prefault;
    bytes = std::min(bytes, history.block_size);
    if (bytes <= p.asked) return;
    p.asked = bytes;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.wanted = bytes;
    }
    p.wake.notify_one();
}

void prefault_start() {
    prefault_t& p = prefault;
    p.wanted = p.asked = 0;
    p.ready.store(0, std::memory_order_relaxed);
    p.quit = false;
    p.worker = std::thread(prefault_main);
    prefault_ask((size_t)(history.arena - history.block) + prefault_lead);
}

void prefault_stop() {
    prefault_t& p = prefault;
    if (!p.worker.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.quit = true;
    }
    p.wake.notify_one();
    p.worker.join();
}

prefault_t::~prefault_t() { prefault_stop(); }

entry_t& entry(int64_t i) { return history.entries[(history.first + i) % history.capacity]; }

void put_count(uint8_t*& out, size_t value) {
    while (value >= 0x80) {
        *out++ = (uint8_t)(value | 0x80);
        value >>= 7;
    }
    *out++ = (uint8_t)value;
}

bool get_count(const uint8_t*& in, const uint8_t* end, size_t* value) {
    size_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (in == end) return false;
        const uint8_t byte = *in++;
        v |= (size_t)(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

void reset_arena() {
    history_t& h = history;
    h.first = h.count = 0;
    h.tail = h.write = h.wrap_end = h.used = 0;
    h.wrapped = 0;
}

void drop_oldest() {
    history_t& h = history;
    if (h.count >= 2) {
        const entry_t& next = entry(1);
        rewind_apply(h.arena + next.offset, next.length, h.oldest, h.image_size);
    }
    h.used -= entry(0).length;
    const bool last_before_wrap = h.wrapped > 0 && h.count - h.wrapped == 1;
    h.first = (h.first + 1) % h.capacity;
    h.count--;
    if (h.count == 0) {
        reset_arena();
        return;
    }
    h.tail = entry(0).offset;
    if (last_before_wrap) h.wrapped = 0;
}

void drop_newest() {
    history_t& h = history;
    const entry_t& last = entry(h.count - 1);
    rewind_apply(h.arena + last.offset, last.length, h.newest, h.image_size);
    h.used -= last.length;
    if (h.wrapped > 0 && --h.wrapped == 0)
        h.write = h.wrap_end;
    else
        h.write = last.offset;
    h.count--;
    if (h.count == 0) reset_arena();
}

// Room for `length` bytes after the newest stored difference, dropping the oldest frames as
// needed; the offset. The caller stores the new entry there.
size_t make_room(size_t length, bool* wraps) {
    history_t& h = history;
    *wraps = false;
    for (;;) {
        if (h.count == 0) {
            reset_arena();
            return 0;
        }
        if (h.wrapped == 0) {
            if (h.write + length <= h.arena_size) return h.write;
            if (length <= h.tail) {
                h.wrap_end = h.write;
                *wraps = true;
                return 0;
            }
        } else if (h.write + length <= h.tail) {
            return h.write;
        }
        drop_oldest();
    }
}

}  // namespace

size_t rewind_encode_bound(size_t n) { return n + n / 2 + 16; }

// Zero runs and literal runs alternate: a count of unchanged bytes, a count of changed ones, the
// changed bytes (XORed). A literal run goes on through fewer than four unchanged bytes. Unchanged
// stretches are skipped eight bytes at a time.
size_t rewind_encode(const uint8_t* a, const uint8_t* b, size_t n, uint8_t* out) {
    uint8_t* const start = out;
    size_t i = 0;
    while (i < n) {
        size_t z = i;
        while (z + 8 <= n) {
            uint64_t x, y;
            memcpy(&x, a + z, 8);
            memcpy(&y, b + z, 8);
            if (x != y) break;
            z += 8;
        }
        while (z < n && a[z] == b[z]) z++;
        if (z == n) break;
        size_t j = z;
        while (j < n) {
            if (a[j] != b[j]) {
                j++;
                continue;
            }
            size_t k = j;
            while (k < n && a[k] == b[k] && k - j < 4) k++;
            if (k - j >= 4 || k == n) break;
            j = k;
        }
        put_count(out, z - i);
        put_count(out, j - z);
        for (size_t k = z; k < j; k++) *out++ = a[k] ^ b[k];
        i = j;
    }
    return (size_t)(out - start);
}

bool rewind_apply(const uint8_t* code, size_t length, uint8_t* target, size_t n) {
    const uint8_t* in = code;
    const uint8_t* const end = code + length;
    size_t at = 0;
    while (in < end) {
        size_t zeros, changed;
        if (!get_count(in, end, &zeros) || !get_count(in, end, &changed)) return false;
        if (zeros > n - at || changed > n - at - zeros || changed > (size_t)(end - in)) return false;
        at += zeros;
        for (size_t k = 0; k < changed; k++) target[at + k] ^= in[k];
        in += changed;
        at += changed;
    }
    return true;
}

bool rewind_start(size_t budget, int64_t max_frames, char* message, size_t message_size) {
    rewind_stop();
    const size_t image = save_state_image_size();
    const size_t code = rewind_encode_bound(image);
    if (max_frames < 2) max_frames = 2;
    const size_t fixed = 3 * image + code + (size_t)max_frames * sizeof(entry_t);
    // At least a few frames' worth of differences, or there is nothing to rewind to.
    if (budget < fixed + 4 * code) {
        snprintf(message, message_size, "Rewind is off: %zu bytes are too few for its history", budget);
        return false;
    }
    void* mapped = mmap(nullptr, budget, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint8_t* block = mapped == MAP_FAILED ? nullptr : (uint8_t*)mapped;
    if (!block) {
        snprintf(message, message_size, "Rewind is off: no memory for %zu MB of history", budget / 1000000);
        return false;
    }
    history_t& h = history;
    h = {};
    h.block = block;
    h.block_size = budget;
    h.image_size = image;
    h.entries = (entry_t*)block;
    h.capacity = max_frames;
    uint8_t* p = block + (size_t)max_frames * sizeof(entry_t);
    h.oldest = p;
    h.newest = p + image;
    h.capture = p + 2 * image;
    h.code = p + 3 * image;
    h.arena = h.code + code;
    h.arena_size = budget - fixed;
    reset_arena();
    prefault_start();
    return true;
}

void rewind_stop() {
    prefault_stop();
    if (history.block) munmap(history.block, history.block_size);
    history = {};
}

bool rewind_on() { return history.block != nullptr; }

void rewind_clear() {
    if (rewind_on()) reset_arena();
}

void rewind_capture(int64_t frame) {
    history_t& h = history;
    if (!h.block) return;
    if (h.count > 0 && frame <= entry(h.count - 1).frame) reset_arena();
    save_state_image_capture(h.capture);
    size_t length = 0;
    if (h.count > 0) length = rewind_encode(h.capture, h.newest, h.image_size, h.code);
    if (h.count == h.capacity) drop_oldest();
    bool wraps;
    const size_t offset = make_room(length, &wraps);
    if (h.count == 0) {
        memcpy(h.oldest, h.capture, h.image_size);
        length = 0;  // the first frame is whole in `oldest`
    }
    memcpy(h.arena + offset, h.code, length);
    entry_t& e = h.entries[(h.first + h.count) % h.capacity];
    e = {frame, offset, length};
    if (h.count == 0) h.tail = offset;
    h.count++;
    if (wraps)
        h.wrapped = 1;
    else if (h.wrapped > 0)
        h.wrapped++;
    h.write = offset + length;
    h.used += length;
    const size_t reach = (size_t)(h.arena + h.write - h.block) + prefault_lead;
    if (reach > prefault.asked) prefault_ask(reach + prefault_lead);
    uint8_t* swap = h.newest;
    h.newest = h.capture;
    h.capture = swap;
}

int64_t rewind_restore(int64_t target, int64_t current) {
    history_t& h = history;
    if (!h.block) return -1;
    // A frame can be shown again when the frame after it was played: the next one stored, or the
    // current one.
    auto playable = [&](int64_t i) {
        const int64_t next = i + 1 < h.count ? entry(i + 1).frame : current;
        return next == entry(i).frame + 1;
    };
    int64_t chosen = -1;
    for (int64_t i = h.count - 1; i >= 0; i--) {
        if (!playable(i)) continue;
        chosen = i;
        if (entry(i).frame + 1 <= target) break;
    }
    if (chosen < 0) return -1;
    while (h.count - 1 > chosen) drop_newest();
    save_state_image_restore(h.newest);
    return entry(chosen).frame + 1;
}

int64_t rewind_oldest_frame() { return history.count > 1 ? entry(0).frame + 1 : -1; }
int64_t rewind_newest_frame() { return history.count > 0 ? entry(history.count - 1).frame : -1; }
int64_t rewind_frame_count() { return history.count; }
size_t rewind_arena_used() { return history.used; }

size_t rewind_memory_ready() { return history.block ? std::min(prefault.ready.load(), history.block_size) : 0; }

size_t rewind_memory() {
    const history_t& h = history;
    if (!h.block) return 0;
    return h.block_size - h.arena_size + h.used;
}
