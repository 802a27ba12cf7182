// Rewind history costs on the shared games, each played by its script from roms/games/play/:
// the capture per frame (mean, 99th percentile, worst), bytes of history per minute of play, the
// time of one rewound frame (restore and the frame run to rebuild its picture), the speed of play
// without and with capture, and a soak: an hour of play (216,000 frames) with a rewind every
// 3,000 frames, whose history must stay inside its budget at every frame (the peak is printed).
// Under each game's figures a line tells the slow captures apart: how many were preempted (waiting
// for the processor, not working), the worst of the others, the processor time, and how many took
// page faults. The soak runs far faster than real time, so the history's memory is written faster
// than a player ever could and a few captures may still meet pages not yet mapped in.
// Built where zlib's development files are found, each game's minute is played once more with a
// zlib capture beside the own one: level 1 on the XOR difference, and on the own code.
//
//   bench_rewind [soak frames]      default 216000; 0 skips the soak. GLOAM_ROMS names the ROM folder.
#include <sys/resource.h>
#include <time.h>
#if GLOAM_BENCH_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apu/apu.h"
#include "cart/cart.h"
#include "ppu/ppu.h"
#include "runtime/machine.h"
#include "runtime/runtime.h"
#include "savestate/rewind.h"
#include "savestate/savestate.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct script_entry_t {
    int64_t frame;
    uint8_t buttons;
};
std::vector<script_entry_t> script;

bool read_script(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        int64_t frame;
        std::string letters;
        if (!(words >> frame)) continue;
        words >> letters;
        uint8_t b = 0;
        for (char c : letters) {
            const char* all = "ABsSUDLR";
            if (const char* p = strchr(all, c)) b |= (uint8_t)(1 << (p - all));
        }
        script.push_back({frame, b});
    }
    return true;
}

// By frame number only, so that frames played again after a rewind get the same buttons.
uint8_t buttons_at(int64_t f) {
    uint8_t b = 0;
    for (const script_entry_t& e : script)
        if (e.frame <= f) b = e.buttons;
    return b;
}

bool capturing;
int64_t stop_frame;
int64_t go_back_at, go_back_by;  // the next rewind, 0: none
// One capture: wall-clock and processor time, page faults taken and preemptions suffered meanwhile.
struct capture_t {
    double us, cpu_us;
    long faults, preempted;
};
std::vector<capture_t> captures;

double thread_cpu_us() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}
size_t peak_memory, budget;
bool over_budget;

#if GLOAM_BENCH_ZLIB
// The same capture with zlib instead of the own code: the image, its XOR against the frame before,
// deflated at level 1 (one stream, reset for each frame). Only its cost and size are kept.
bool zlib_compare;
// Also the own code deflated, to see what zlib would add on top of it.
struct zlib_side_t {
    z_stream stream;
    std::vector<uint8_t> previous, image, difference, out, code;
    std::vector<double> us, both_us;
    size_t bytes, both_bytes;
};
zlib_side_t zlib_side;

void zlib_begin() {
    zlib_side_t& z = zlib_side;
    const size_t n = save_state_image_size();
    z.previous.assign(n, 0);
    z.image.assign(n, 0);
    z.difference.assign(n, 0);
    if (!z.stream.state && deflateInit(&z.stream, 1) != Z_OK) return;
    z.out.assign(deflateBound(&z.stream, rewind_encode_bound(n)), 0);
    z.code.assign(rewind_encode_bound(n), 0);
    z.us.clear();
    z.both_us.clear();
    z.bytes = z.both_bytes = 0;
}

size_t zlib_deflate(const uint8_t* data, size_t n) {
    zlib_side_t& z = zlib_side;
    deflateReset(&z.stream);
    z.stream.next_in = const_cast<uint8_t*>(data);
    z.stream.avail_in = (uInt)n;
    z.stream.next_out = z.out.data();
    z.stream.avail_out = (uInt)z.out.size();
    deflate(&z.stream, Z_FINISH);
    return z.out.size() - z.stream.avail_out;
}

void zlib_capture() {
    zlib_side_t& z = zlib_side;
    const size_t n = z.image.size();
    auto start = clock_type::now();
    save_state_image_capture(z.image.data());
    for (size_t k = 0; k < n; k++) z.difference[k] = z.image[k] ^ z.previous[k];
    const size_t length = zlib_deflate(z.difference.data(), n);
    z.us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());

    start = clock_type::now();
    const size_t code = rewind_encode(z.image.data(), z.previous.data(), n, z.code.data());
    const size_t both = zlib_deflate(z.code.data(), code);
    z.both_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    z.previous.swap(z.image);
    if (z.us.size() > 1) z.bytes += length, z.both_bytes += both;  // the first frame is whole in both
}
#endif

void after_frame(uint64_t) {
    const int64_t f = (int64_t)ppu_frame_count();
    if (go_back_at && f == go_back_at) {
        rewind_restore(f - go_back_by, f);
        go_back_at = 0;
        return;
    }
    rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    const double cpu = thread_cpu_us();
    const auto start = clock_type::now();
    rewind_capture(f);
    const auto end = clock_type::now();
    const double cpu_end = thread_cpu_us();
    getrusage(RUSAGE_THREAD, &after);
    captures.push_back({std::chrono::duration<double, std::micro>(end - start).count(), cpu_end - cpu,
                        after.ru_minflt - before.ru_minflt + after.ru_majflt - before.ru_majflt,
                        after.ru_nivcsw - before.ru_nivcsw});
    peak_memory = std::max(peak_memory, rewind_memory());
    over_budget |= rewind_memory() > budget;
#if GLOAM_BENCH_ZLIB
    if (zlib_compare) zlib_capture();
#endif
}

}  // namespace

void host_frame() {
    const int64_t f = (int64_t)ppu_frame_count();
    pad_state = buttons_at(f);
    int16_t samples[4096];
    while (apu_drain_samples(samples, 4096) != 0) {
    }
    if (capturing) post_deferred_call(after_frame, 0);
    if (f >= stop_frame) cpu_state.quit_requested = 1;
}

namespace {

bool load_game(const std::string& rom) {
    char message[256] = "";
    if (!load_cartridge(rom.c_str(), message, sizeof message) || !mapper_init(message, sizeof message)) {
        fprintf(stderr, "%s: %s\n", rom.c_str(), message);
        return false;
    }
    run_options_t options{};
    options.interpret = true;
    options.watch = -1;
    options.region = cart_state.region;
    runtime_reset(options);
    return true;
}

void play_to(int64_t frame) {
    stop_frame = frame;
    cpu_state.quit_requested = 0;
    run_machine();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

struct capture_summary_t {
    double mean, p99, worst;  // wall clock
    int over_1ms, over_1ms_preempted, faulting;
    double worst_unpreempted, cpu_p99, cpu_worst;
};

capture_summary_t summarize_captures() {
    capture_summary_t s{};
    if (captures.empty()) return s;
    std::vector<double> wall, cpu;
    for (const capture_t& c : captures) {
        wall.push_back(c.us);
        cpu.push_back(c.cpu_us);
        s.mean += c.us;
        if (!c.preempted) s.worst_unpreempted = std::max(s.worst_unpreempted, c.us);
        s.over_1ms += c.us > 1000;
        s.over_1ms_preempted += c.us > 1000 && c.preempted;
        s.faulting += c.faults > 0;
    }
    s.mean /= (double)captures.size();
    s.p99 = percentile(wall, 0.99);
    s.worst = percentile(wall, 1.0);
    s.cpu_p99 = percentile(cpu, 0.99);
    s.cpu_worst = percentile(cpu, 1.0);
    return s;
}

// The slow captures: one over a millisecond that was preempted waited for the processor, it did
// not work that long.
void print_capture_detail(const char* label, const capture_summary_t& s) {
    printf("%-8s %zu captures: %d over 1 ms (%d of them preempted), worst not preempted %.2f us; processor time p99 "
           "%.2f us, worst %.2f us; %d took page faults\n",
           label, captures.size(), s.over_1ms, s.over_1ms_preempted, s.worst_unpreempted, s.cpu_p99, s.cpu_worst,
           s.faulting);
}

bool start_history(int minutes) {
    char message[200];
    budget = (size_t)minutes * 15000000;
    if (!rewind_start(budget, minutes * 3606, message, sizeof message)) {
        fprintf(stderr, "%s\n", message);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t soak_frames = argc > 1 ? strtoll(argv[1], nullptr, 10) : 216000;
    const char* dir = getenv("GLOAM_ROMS");
    const std::string roms = std::string(dir && *dir ? dir : GLOAM_ROMS_DIR) + "/games/";
    const struct {
        const char* name;
        const char* rom;
    } games[] = {{"nes15", "nes15/nes15-NTSC.nes"}, {"thwaite", "thwaite.nes"}, {"pulsar", "pulsar.nes"}};
    const int64_t minute = 3606;

    printf("%-8s %10s %10s %9s %9s %9s %12s %11s %11s %10s\n", "game", "fps plain", "fps rewind", "mean us",
           "p99 us", "worst us", "bytes/min", "image B", "back1 us", "back4 us");
    for (const auto& g : games) {
        script.clear();
        if (!read_script(roms + "play/" + g.name + ".txt") || !load_game(roms + g.rom)) {
            fprintf(stderr, "%s: no game or script in %s\n", g.name, roms.c_str());
            continue;
        }

        // Play without capture, then the same minute with it.
        capturing = false;
        auto start = clock_type::now();
        play_to(minute);
        const double plain_fps = (double)minute / std::chrono::duration<double>(clock_type::now() - start).count();

        if (!load_game(roms + g.rom) || !start_history(10)) return 1;
        capturing = true;
        captures.clear();
        captures.reserve((size_t)minute * 2);
        start = clock_type::now();
        play_to(minute);
        const double rewind_fps = (double)minute / std::chrono::duration<double>(clock_type::now() - start).count();
#if GLOAM_BENCH_ZLIB
        // The same minute again, the zlib capture beside the own one (whose figures are those of
        // the first pass).
        const std::vector<capture_t> own_captures = captures;
        if (!load_game(roms + g.rom) || !start_history(10)) return 1;
        zlib_begin();
        zlib_compare = true;
        play_to(minute);
        zlib_compare = false;
        captures = own_captures;
#endif
        const capture_summary_t summary = summarize_captures();
        const size_t per_minute = rewind_arena_used();

        // One rewound frame: the restore and the frame run to rebuild it, stepping back by 1 and by 4.
        auto back_us = [&](int step) {
            capturing = false;
            std::vector<double> times;
            for (int k = 0; k < 60; k++) {
                const int64_t f = (int64_t)ppu_frame_count();
                const auto t0 = clock_type::now();
                const int64_t shown = rewind_restore(f - step, f);
                if (shown < 0) break;
                play_to(shown);
                times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
            }
            return percentile(times, 0.5);
        };
        const double back1 = back_us(1), back4 = back_us(4);

        printf("%-8s %10.0f %10.0f %9.2f %9.2f %9.2f %12zu %11zu %11.1f %10.1f\n", g.name, plain_fps, rewind_fps,
               summary.mean, summary.p99, summary.worst, per_minute, save_state_image_size(), back1, back4);
        print_capture_detail(g.name, summary);
#if GLOAM_BENCH_ZLIB
        {
            double zmean = 0;
            for (double t : zlib_side.us) zmean += t;
            zmean /= (double)zlib_side.us.size();
            printf("%-8s zlib level 1 on the XOR instead: %zu bytes/min (own code %zu), capture mean %.2f us, p99 %.2f "
                   "us, worst %.2f us\n",
                   g.name, zlib_side.bytes, per_minute, zmean, percentile(zlib_side.us, 0.99),
                   percentile(zlib_side.us, 1.0));
            double bmean = 0;
            for (double t : zlib_side.both_us) bmean += t;
            bmean /= (double)zlib_side.both_us.size();
            printf("%-8s zlib level 1 on the own code: %zu bytes/min, its encoding and deflating mean %.2f us, p99 "
                   "%.2f us\n",
                   g.name, zlib_side.both_bytes, bmean, percentile(zlib_side.both_us, 0.99));
        }
#endif
        rewind_stop();
    }

    if (soak_frames > 0) {
        // The soak: thwaite for an hour of game time with a 10-minute history; every 3,000 frames
        // the game goes back 600 frames and plays on.
        script.clear();
        if (!read_script(roms + "play/thwaite.txt") || !load_game(roms + "thwaite.nes") || !start_history(10)) return 1;
        capturing = true;
        captures.clear();
        captures.reserve((size_t)soak_frames * 2);
        peak_memory = 0;
        over_budget = false;
        const auto start = clock_type::now();
        int rewinds = 0;
        for (int64_t at = 3000; (int64_t)ppu_frame_count() < soak_frames;) {
            go_back_at = at;
            go_back_by = 600;
            play_to(std::min(at, soak_frames));
            if (!go_back_at) rewinds++;
            at = (int64_t)ppu_frame_count() + 3000;
        }
        // Frames played, rewound ones included, are the captures made.
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        const capture_summary_t summary = summarize_captures();
        printf("soak: %lld frames of thwaite (%zu played, %d rewinds of 600 frames) in %.1f s; history peak %.1f MB of "
               "a %.0f MB budget (%s), %lld frames held at the end, process peak RSS %.1f MB; capture mean %.2f us, "
               "p99 %.2f us, worst %.2f us\n",
               (long long)soak_frames, captures.size(), rewinds, seconds, (double)peak_memory / 1e6,
               (double)budget / 1e6, over_budget ? "EXCEEDED" : "never exceeded", (long long)rewind_frame_count(),
               (double)usage.ru_maxrss / 1024.0, summary.mean, summary.p99, summary.worst);
        print_capture_detail("soak", summary);
        rewind_stop();
        if (over_budget) return 1;
    }
    return 0;
}
