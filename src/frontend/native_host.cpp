#include "frontend/native_host.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <SDL3/SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cart/cart.h"
#include "frontend/context.h"
#include "ppu/ppu.h"
#include "recompiled/native.h"
#include "runtime/run_internal.h"
#include "runtime/runtime.h"
#include "runtime/sha256.h"
#include "runtime/trace_file.h"
#include "ui/menu.h"

namespace {

namespace fs = std::filesystem;

// A trace file that has grown past this is no longer added to.
constexpr long trace_file_limit = 2 << 20;

struct native_host_t {
    native_host_config_t config;
    char prg_sha256[65];
    char runtime_id[65];
    char trace_path[frontend_path_size];
    char data_folder[frontend_path_size];  // asked for on the main thread; empty when there is none
    bool tracing;  // trace_path is the run's trace

    // The worker hands one object at a time to the main thread: it fills `offered` and sets
    // `offer` to 1; the frame host takes it, posts the switch and sets `offer` back to 0.
    std::thread worker;
    std::atomic<int> offer;
    native_object_t offered;
    char offered_path[frontend_path_size];
    std::atomic<bool> stop;
    std::atomic<bool> building;
    bool first_frame_reported;

    // Emulation time of the frames around the switch in a window: the longest of the last
    // `around` frames before it, then of as many after it.
    static constexpr int around = 30;
    uint64_t busy_ring[around];
    int64_t switched_at;  // frame of the last switch; 0 before
    uint64_t busy_before, busy_after;

    // The object the switch puts in place (main thread only).
    native_object_t pending;
    char pending_path[frontend_path_size];
    bool pending_announce;
};

native_host_t native_host;

// Seconds since the process started (CLOCK_BOOTTIME and the start time of /proc/self/stat agree).
double seconds_since_start() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double now_s = now.tv_sec + now.tv_nsec * 1e-9;
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char* p = read ? strrchr(line, ')') : nullptr;  // the name may hold spaces
    if (!p) return 0;
    unsigned long long start_ticks = 0;
    // Fields after the name: state is field 3, starttime field 22.
    int field = 2;
    for (const char* q = p + 1; *q; q++) {
        if (*q == ' ') {
            field++;
            if (field == 22) {
                start_ticks = strtoull(q + 1, nullptr, 10);
                break;
            }
        }
    }
    return now_s - (double)start_ticks / (double)sysconf(_SC_CLK_TCK);
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
    char text[1400];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "native code: %s\n", text);
}

bool executable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// PATH, or without one the system's default search path (as exec uses): a program started with
// no environment still finds the compiler, and the compiler its assembler and linker.
std::string search_path() {
    if (const char* path = getenv("PATH")) return path;
    const size_t size = confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return "";
    std::string dirs(size, '\0');
    confstr(_CS_PATH, dirs.data(), size);
    dirs.resize(size - 1);
    return dirs;
}

// A program by name on the search path, or by path when the name holds a slash.
std::string find_program(const char* name) {
    if (!name || !name[0]) return "";
    if (strchr(name, '/')) return executable(name) ? name : "";
    const std::string dirs = search_path();
    size_t at = 0;
    for (;;) {
        const size_t end = dirs.find(':', at);
        char candidate[4096];
        const int length = (int)((end == std::string::npos ? dirs.size() : end) - at);
        snprintf(candidate, sizeof candidate, "%.*s/%s", length ? length : 1, length ? dirs.c_str() + at : ".", name);
        if (executable(candidate)) return candidate;
        if (end == std::string::npos) return "";
        at = end + 1;
    }
}

std::string own_folder() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = 0;
    return fs::path(exe).parent_path().string();
}

// The translator and the headers generated code includes: installed beside the program, or the
// build's own for the program in its build folder. A program anywhere else (installed, unpacked
// from a package) never falls back on the build it came from: that tree may have moved on since,
// and code compiled against its headers would not match the program.
bool find_tools(std::string* translator, std::string* include) {
    const std::string folder = own_folder();
#ifdef GLOAM_INSTALLED_TRANSLATOR
    if (!folder.empty()) {
        const std::string t = (fs::path(folder) / GLOAM_INSTALLED_TRANSLATOR).lexically_normal().string();
        const std::string i = (fs::path(folder) / GLOAM_INSTALLED_INCLUDE).lexically_normal().string();
        if (executable(t) && fs::is_regular_file(i + "/recompiled/recompiled.h")) {
            *translator = t;
            *include = i;
            return true;
        }
    }
#endif
#ifdef GLOAM_BUILD_TRANSLATOR
    std::error_code error;
    if (!folder.empty() && fs::equivalent(folder, GLOAM_BUILD_PROGRAM_DIR, error) && executable(GLOAM_BUILD_TRANSLATOR) &&
        fs::is_regular_file(GLOAM_BUILD_INCLUDE "/recompiled/recompiled.h")) {
        *translator = GLOAM_BUILD_TRANSLATOR;
        *include = GLOAM_BUILD_INCLUDE;
        return true;
    }
#endif
    *translator = (fs::path(folder) / GLOAM_INSTALLED_TRANSLATOR).lexically_normal().string();
    return false;
}

// Folders from the root down to `path` may be written by this user and root only; a folder others
// may write to is accepted only with the sticky bit (they cannot rename or remove what is ours).
bool folder_chain_safe(const fs::path& path, std::string* why) {
    fs::path walked;
    for (const fs::path& part : path) {
        walked /= part;
        struct stat info;
        if (stat(walked.c_str(), &info) != 0) {
            *why = walked.string() + ": " + strerror(errno);
            return false;
        }
        if (info.st_uid != 0 && info.st_uid != getuid()) {
            *why = walked.string() + " belongs to another user";
            return false;
        }
        if ((info.st_mode & 022) && !(info.st_mode & S_ISVTX)) {
            *why = walked.string() + " is writable by others";
            return false;
        }
    }
    return true;
}

// <data>/native/, made private to the user; false with the reason when it is not safe.
bool cache_folder(std::string* folder, std::string* why) {
    const char* data = native_host.data_folder;
    if (!data[0]) {
        *why = "no data folder";
        return false;
    }
    const fs::path cache = fs::path(data) / "native";
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = cache.string() + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (lstat(cache.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        *why = cache.string() + " is not a folder of this user";
        return false;
    }
    if ((info.st_mode & 077) && chmod(cache.c_str(), 0700) != 0) {
        *why = cache.string() + ": " + strerror(errno);
        return false;
    }
    if (!folder_chain_safe(fs::path(data), why)) return false;
    *folder = cache.string();
    return true;
}

// Leftovers of builds whose process is gone.
void remove_stale_work(const std::string& cache) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cache, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".work-", 0) != 0) continue;
        // .work-<key>-<pid>-<random>
        const size_t a = name.find('-', 6), b = a == std::string::npos ? a : name.find('-', a + 1);
        if (b == std::string::npos) continue;
        const std::string pid = name.substr(a + 1, b - a - 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::exists("/proc/" + pid)) continue;
        fs::remove_all(entry.path(), error);
    }
}

std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text;; p++) {
        if (*p == ' ' || !*p) {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (!*p) return words;
        } else {
            word += *p;
        }
    }
}

// Starts a program at the lowest priority, its output appended to `log`. Returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program's environment, with the search path filled in when it has none.
    std::string path;
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) envp.push_back(*e);
    if (!getenv("PATH")) {
        path = "PATH=" + search_path();
        envp.push_back(path.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: only calls that are safe after fork in a threaded process.
    setpriority(PRIO_PROCESS, 0, 19);
    sched_param param = {};
    sched_setscheduler(0, SCHED_IDLE, &param);
    // Nothing of the program's (the display connection, the audio device) goes along.
    for (int other = 3; other < 1024; other++) close(other);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Waits for the processes, ending them when a stop is asked for. True when all succeeded.
bool wait_all(std::vector<pid_t> pids) {
    bool ok = true;
    while (!pids.empty()) {
        for (size_t k = 0; k < pids.size();) {
            int status = 0;
            const pid_t r = waitpid(pids[k], &status, WNOHANG);
            if (r == 0) {
                k++;
                continue;
            }
            ok &= r == pids[k] && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pids.erase(pids.begin() + (long)k);
        }
        if (pids.empty()) break;
        if (native_host.stop.load()) {
            for (pid_t pid : pids) kill(pid, SIGTERM);
            for (pid_t pid : pids) waitpid(pid, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok;
}

std::string first_line_of(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    char line[300] = "";
    std::string found;
    while (fgets(line, sizeof line, f)) {
        // The first error says most.
        if (strstr(line, "error")) {
            found = line;
            break;
        }
        if (found.empty()) found = line;
    }
    fclose(f);
    while (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

// Hands an object to the main thread, waiting while it still holds the last one.
void offer(const native_object_t& object, const std::string& path) {
    while (native_host.offer.load() && !native_host.stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    native_host.offered = object;
    snprintf(native_host.offered_path, sizeof native_host.offered_path, "%s", path.c_str());
    native_host.offer.store(1);
}

// Translates and compiles in a private folder of the cache; *work is that folder and the object is
// its native.so. False (the folder removed) when that failed.
bool build(const std::string& cache, std::string* work_out, const char* key, const std::string& translator,
           const std::string& include, const std::string& compiler, const std::string& trace,
           const char* traces_digest) {
    char pattern[1400];
    snprintf(pattern, sizeof pattern, "%s/.work-%.16s-%d-XXXXXX", cache.c_str(), key, (int)getpid());
    if (!mkdtemp(pattern)) {
        log_line("cannot make a folder in %s: %s; playing in the interpreter", cache.c_str(), strerror(errno));
        return false;
    }
    const std::string work = pattern, src = work + "/src", log = work + "/build.log";
    *work_out = work;
    std::error_code error;
    auto fail = [&](const std::string& why) {
        if (!native_host.stop.load()) log_line("%s; playing in the interpreter", why.c_str());
        fs::remove_all(work, error);
        return false;
    };

    std::vector<std::string> args = {translator, "-o", src, "--prefix", "native_", native_host.config.rom_path};
    if (!trace.empty()) args.push_back(trace);
    if (!wait_all({spawn(args, log)})) return fail("translating failed: " + first_line_of(log));

    FILE* f = fopen((src + "/native_key.cpp").c_str(), "w");
    if (!f) return fail("cannot write in " + src);
    fprintf(f,
            "// Written by the program: what this native code was made for.\n"
            "extern const char native_cache_key[] = \"%s\";\n"
            "extern const char native_runtime_id[] = \"%s\";\n"
            "extern const char native_traces_digest[] = \"%s\";\n",
            key, native_host.runtime_id, traces_digest);
    if (fclose(f) != 0) return fail("cannot write in " + src);

    std::vector<std::string> sources, objects;
    for (const auto& entry : fs::directory_iterator(src, error))
        if (entry.path().extension() == ".cpp") sources.push_back(entry.path().string());
    // Largest first, as many at once as there are cores: at idle priority they take only idle time.
    std::sort(sources.begin(), sources.end(),
              [](const std::string& a, const std::string& b) { return fs::file_size(a) > fs::file_size(b); });
    const std::vector<std::string> flags = split_words(native_compile_flags);
    const size_t jobs = std::max(1u, std::thread::hardware_concurrency());
    std::vector<pid_t> running;
    bool ok = true;
    for (const std::string& source : sources) {
        std::vector<std::string> c = {compiler};
        c.insert(c.end(), flags.begin(), flags.end());
        const std::string object = source.substr(0, source.size() - 4) + ".o";
        c.insert(c.end(), {"-I" + include, "-c", source, "-o", object});
        objects.push_back(object);
        running.push_back(spawn(c, log));
        if (running.size() >= jobs) {
            ok &= wait_all({running.front()});
            running.erase(running.begin());
        }
        if (!ok || native_host.stop.load()) break;
    }
    ok &= wait_all(running);
    if (!ok) return fail("compiling failed: " + first_line_of(log));

    std::vector<std::string> link = {compiler};
    link.insert(link.end(), flags.begin(), flags.end());
    link.insert(link.end(), {"-shared", "-o", work + "/native.so"});
    link.insert(link.end(), objects.begin(), objects.end());
    if (!wait_all({spawn(link, log)})) return fail("linking failed: " + first_line_of(log));
    chmod((work + "/native.so").c_str(), 0700);
    return true;
}

std::string trace_digest(const char* trace_path) {
    char hex[65];
    if (!trace_path || !sha256_file_hex(trace_path, hex)) sha256_hex("", 0, hex);
    return std::string("gloam-traces:") + hex;
}

void worker_main() {
    native_host_t& h = native_host;
    const double begun = seconds_since_start();
    char self[65];
    if (!sha256_file_hex("/proc/self/exe", self)) {
        log_line("cannot read the program itself: %s; playing in the interpreter", strerror(errno));
        return;
    }
    memcpy(h.runtime_id, self, sizeof self);

    std::string cache, why;
    if (!cache_folder(&cache, &why)) {
        log_line("the cache folder is not safe (%s); playing in the interpreter", why.c_str());
        return;
    }
    remove_stale_work(cache);
    std::string translator, include;
    if (!find_tools(&translator, &include)) {
        log_line("the translator is not installed (looked for %s); playing in the interpreter", translator.c_str());
        return;
    }
    char translator_sha[65], key[65];
    if (!sha256_file_hex(translator.c_str(), translator_sha)) {
        log_line("cannot read %s; playing in the interpreter", translator.c_str());
        return;
    }
    native_cache_key(h.prg_sha256, h.runtime_id, translator_sha, native_compile_flags, key);
    const std::string object_path = cache + "/" + key + ".so";
    const std::string trace = h.tracing && fs::is_regular_file(h.trace_path) ? h.trace_path : "";
    const std::string digest = trace_digest(trace.empty() ? nullptr : trace.c_str());
    const native_expect_t expect = {h.prg_sha256, h.runtime_id, key, h.config.is_game};

    // What the cache holds: used when every check passes, deleted otherwise.
    bool current = false, older = false;
    char message[1600];
    struct stat info;
    if (lstat(object_path.c_str(), &info) == 0) {
        native_object_t object;
        if (native_file_safe(object_path.c_str(), message, sizeof message) &&
            native_object_open(object_path.c_str(), expect, &object, message, sizeof message)) {
            current = digest == object.traces_digest;
            older = !current;
            log_line("found %s%s", object_path.c_str(), current ? "" : " (made before the latest trace)");
            offer(object, object_path);
        } else {
            log_line("refused %s; it is deleted and made again", message);
            unlink(object_path.c_str());
        }
    }
    if (current) return;

    const char* cxx = getenv("CXX");
    std::string compiler = find_program(cxx);
    for (const char* name : {"c++", "g++", "clang++"})
        if (compiler.empty()) compiler = find_program(name);
    if (compiler.empty()) {
        log_line("no C++ compiler found (%s%s%sc++, g++ or clang++ on PATH); %s", cxx ? "CXX=" : "", cxx ? cxx : "",
                 cxx ? ", " : "", older ? "keeping the native code made before the latest trace" : "playing in the interpreter");
        return;
    }
    log_line("translating and compiling in the background with %s (idle priority), translator %s", compiler.c_str(),
             translator.c_str());
    h.building.store(true);
    std::string work;
    const bool built = build(cache, &work, key, translator, include, compiler, trace, digest.c_str());
    h.building.store(false);
    if (!built) return;
    std::error_code error;
    // Loaded from where it was made, before it takes its name in the cache: the dynamic loader
    // would hand back an object already loaded under that name.
    native_object_t object;
    const std::string made = work + "/native.so";
    const bool loaded = !h.stop.load() && native_object_open(made.c_str(), expect, &object, message, sizeof message);
    if (!loaded && !h.stop.load()) log_line("refused what was just built: %s", message);
    if (loaded && rename(made.c_str(), object_path.c_str()) != 0)
        log_line("cannot store %s: %s", object_path.c_str(), strerror(errno));
    fs::remove_all(work, error);
    if (!loaded) return;
    log_line("built %s in %.1f s", object_path.c_str(), seconds_since_start() - begun);
    offer(object, object_path);
}

void switch_to_pending(uint64_t) {
    native_host_t& h = native_host;
    native_object_use(h.pending);
    h.switched_at = (int64_t)ppu_frame_count();
    h.busy_before = 0;
    for (uint64_t busy : h.busy_ring) h.busy_before = std::max(h.busy_before, busy);
    h.busy_after = 0;
    log_line("in use from frame %llu, %.2f s after start (%s)", (unsigned long long)ppu_frame_count(),
             seconds_since_start(), h.pending_path);
    if (h.pending_announce) toast_post("Native code ready");
}

}  // namespace

void native_host_prepare(const native_host_config_t& config) {
    native_host_t& h = native_host;
    h.config = config;
    sha256_hex(cart_state.prg_data, cart_state.prg_size, h.prg_sha256);
    h.tracing = false;
    h.trace_path[0] = 0;
    h.data_folder[0] = 0;
    if (!config.headless) {
        // A path that does not fit is never cut: without it there is no cache and no trace.
        const char* data = frontend_data_folder();
        if (data && strlen(data) < sizeof h.data_folder) strcpy(h.data_folder, data);
        char name[64];
        snprintf(name, sizeof name, "traces/%.16s.trace", h.prg_sha256);
        if (h.data_folder[0] && !config.user_trace && frontend_data_path(name, h.trace_path, sizeof h.trace_path))
            h.tracing = true;
    }
}

const char* native_host_trace_path() { return native_host.tracing ? native_host.trace_path : nullptr; }

// Loads the object named on the command line; the switch to it is posted (or, before the run,
// made at once).
static void load_forced(bool now) {
    native_host_t& h = native_host;
    char message[1600];
    if (!sha256_file_hex("/proc/self/exe", h.runtime_id)) {
        log_line("cannot read the program itself: %s", strerror(errno));
        return;
    }
    const native_expect_t expect = {h.prg_sha256, h.runtime_id, nullptr, h.config.is_game};
    if (!native_object_open(h.config.forced_path, expect, &h.pending, message, sizeof message)) {
        log_line("refused %s; playing in the interpreter", message);
        return;
    }
    snprintf(h.pending_path, sizeof h.pending_path, "%s", h.config.forced_path);
    h.pending_announce = false;
    if (now) {
        native_object_use(h.pending);
        log_line("in use from the start (%s)", h.pending_path);
    } else if (!post_deferred_call(switch_to_pending, 0)) {
        log_line("the switch could not be queued; playing in the interpreter");
    }
}

void native_host_start() {
    native_host_t& h = native_host;
    h.offer.store(0);
    h.stop.store(false);
    if (h.config.interpret) return;
    if (h.config.forced_path) {
        if (h.config.forced_frame <= 0) load_forced(true);
        return;
    }
    if (h.config.headless) return;
    h.worker = std::thread(worker_main);
}

// The time from the end of the frame host's last turn (pacing, input) to this frame's hook: what
// emulating the frame (and a switch made in it) took.
static void measure_frame(int64_t f) {
    native_host_t& h = native_host;
    const uint64_t period = frontend_context.frame_period_ns, resumed = frontend_context.host_turn_end_ns;
    const uint64_t now = SDL_GetTicksNS();
    if (!period || !resumed || now < resumed) return;
    const uint64_t busy = now - resumed;
    h.busy_ring[f % native_host_t::around] = busy;
    if (!h.switched_at || f <= h.switched_at || f > h.switched_at + native_host_t::around) return;
    h.busy_after = std::max(h.busy_after, busy);
    if (f == h.switched_at + native_host_t::around)
        log_line("the longest frame of the %d before the switch took %.2f ms, of the %d from it %.2f ms (a frame "
                 "lasts %.2f ms)",
                 native_host_t::around, h.busy_before * 1e-6, native_host_t::around, h.busy_after * 1e-6,
                 period * 1e-6);
}

void native_host_frame(int64_t f) {
    native_host_t& h = native_host;
    if (!h.config.headless) measure_frame(f);
    if (h.config.forced_path && !h.config.interpret && h.config.forced_frame > 0 && f == h.config.forced_frame)
        load_forced(false);
    if (!h.first_frame_reported && !h.config.headless) {
        h.first_frame_reported = true;
        if (h.worker.joinable())
            log_line("first frame at %.2f s%s", seconds_since_start(),
                     h.building.load() ? ", while the build goes on" : "");
    }
    if (h.offer.load() == 1) {
        h.pending = h.offered;
        memcpy(h.pending_path, h.offered_path, sizeof h.pending_path);
        h.pending_announce = true;
        if (!post_deferred_call(switch_to_pending, 0)) return;  // taken again next frame
        h.offer.store(0);
    }
}

void native_host_before_trace_write() {
    native_host_t& h = native_host;
    if (!h.tracing || run_reset_options.trace_path != h.trace_path) return;
    // Nothing new: the file stays as it is, or is never made.
    std::vector<uint32_t> old_keys;
    uint64_t skipped = 0;
    char message[1400];
    auto add = [](uint32_t key, void* keys) { static_cast<std::vector<uint32_t>*>(keys)->push_back(key); };
    trace_read_file(h.trace_path, add, &old_keys, &skipped, message, sizeof message);
    std::sort(old_keys.begin(), old_keys.end());
    bool news = false;
    for (uint32_t slot = 0; trace_set && slot < (1u << 20) && !news; slot++)
        news = trace_set[slot] && !std::binary_search(old_keys.begin(), old_keys.end(), trace_set[slot]);
    if (!news) {
        run_reset_options.trace_path = nullptr;
        return;
    }
    const fs::path folder = fs::path(h.trace_path).parent_path();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log_line("cannot make %s: %s; the trace is not kept", folder.c_str(), strerror(errno));
        run_reset_options.trace_path = nullptr;
        return;
    }
    struct stat info;
    if (stat(h.trace_path, &info) == 0 && info.st_size > trace_file_limit) {
        log_line("%s has reached its size limit; this run's entries are not added", h.trace_path);
        run_reset_options.trace_path = nullptr;
    }
}

void native_host_shutdown() {
    native_host_t& h = native_host;
    h.stop.store(true);
    if (h.worker.joinable()) h.worker.join();
}
