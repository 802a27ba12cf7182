// The package a player unpacks: made from this build by scripts/package.sh, unpacked into an empty
// folder and started from there by `env -i`, with nothing of the build or its dependencies on any
// path: only DISPLAY and HOME (a fresh folder) in the environment.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class PackageTest : public ::testing::Test {
  protected:
    fs::path dir, top, home;
    const fs::path source = fs::canonical(fs::path(GLOAM_ASSETS_DIR).parent_path());

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "package_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        home = dir / "home";
        fs::create_directories(home);
        // The X server's cookie where X clients look for it without XAUTHORITY: in HOME.
        if (const char* cookie = std::getenv("XAUTHORITY"); cookie && fs::is_regular_file(cookie))
            fs::copy_file(cookie, home / ".Xauthority");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs a shell command with its output in `dir`/out; its exit status.
    int shell(const std::string& command) {
        return std::system((command + " >" + quoted(dir / "out") + " 2>&1").c_str());
    }
    std::string output() { return read_text(dir / "out"); }

    // The package of this build, unpacked into a folder of its own (with a space in its name) as
    // `top`, the archive's one top-level folder.
    void make_and_unpack() {
        const fs::path archive = dir / "gloamcrest.tar.gz";
        ASSERT_EQ(shell(quoted(source / "scripts/package.sh") + " " + quoted(GLOAM_BUILD_DIR) + " " + quoted(archive)), 0)
            << output();
        std::string text = output();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), archive.string()) << "the last line names the archive";
        const fs::path unpacked = dir / "unpacked here";
        fs::create_directories(unpacked);
        ASSERT_EQ(shell("tar -xzf " + quoted(archive) + " -C " + quoted(unpacked)), 0) << output();
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(unpacked)) entries.push_back(entry.path());
        ASSERT_EQ(entries.size(), 1u) << "one top-level folder";
        top = fs::canonical(entries[0]);
    }

    // `env -i` with DISPLAY (when there is one) and HOME, in HOME, then the given variables.
    std::vector<std::string> clean_env(const std::vector<std::string>& more = {}) {
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home.string()};
        if (const char* display = std::getenv("DISPLAY")) argv.push_back(std::string("DISPLAY=") + display);
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }
    std::string clean_env_command(const std::vector<std::string>& more = {}) {
        std::string command = "cd " + quoted(home) + " &&";
        for (const std::string& word : clean_env(more)) command += " '" + word + "'";
        return command;
    }
};

}  // namespace

TEST_F(PackageTest, HoldsTheProgramItsSdlAndItsDesktopFiles) {
    ASSERT_NO_FATAL_FAILURE(make_and_unpack());
    for (const char* file : {"bin/gloamcrest", "gloamcrest", "lib/gloamcrest/libSDL3.so.0", "README.txt",
                             "install-desktop-entry.sh", "share/applications/gloamcrest.desktop",
                             "share/icons/hicolor/256x256/apps/gloamcrest.png",
                             "share/metainfo/gloamcrest.metainfo.xml", "licenses/SDL3.txt"})
        EXPECT_TRUE(fs::is_regular_file(top / file)) << file;
    const std::string readme = read_text(top / "README.txt");
    EXPECT_TRUE(contains(readme, "Gloamcrest Recomp " + std::string(GLOAM_VERSION))) << readme;
    EXPECT_FALSE(contains(readme, "@")) << "every placeholder filled in";
    const std::string entry = read_text(top / "share/applications/gloamcrest.desktop");
    EXPECT_TRUE(contains(entry, "\nExec=gloamcrest %f\n")) << entry;
    EXPECT_FALSE(contains(entry, dir.string())) << "no trace of the staging folder";

    // The loader takes SDL3 from the unpacked folder, with nothing else to go by.
    ASSERT_EQ(shell(clean_env_command() + " /usr/bin/ldd " + quoted(top / "bin/gloamcrest")), 0) << output();
    const std::string ldd = output();
    EXPECT_FALSE(contains(ldd, "not found")) << ldd;
    EXPECT_FALSE(contains(ldd, source.string() + "/")) << ldd;
    const size_t sdl = ldd.find("libSDL3.so.0 => ");
    ASSERT_NE(sdl, std::string::npos) << ldd;
    const size_t from = sdl + std::string("libSDL3.so.0 => ").size();
    const fs::path resolved = ldd.substr(from, ldd.find(" (", from) - from);
    EXPECT_TRUE(fs::equivalent(resolved, top / "lib/gloamcrest/libSDL3.so.0")) << ldd;

    // The menu entry for wherever the folder is: the full path, quoted for the space in it.
    ASSERT_EQ(shell(clean_env_command() + " /bin/sh " + quoted(top / "install-desktop-entry.sh")), 0) << output();
    const fs::path share = home / ".local/share";
    const std::string installed = read_text(share / "applications/gloamcrest.desktop");
    EXPECT_TRUE(contains(installed, "\nExec=\"" + (top / "bin/gloamcrest").string() + "\" %f\n")) << installed;
    EXPECT_TRUE(fs::is_regular_file(share / "icons/hicolor/256x256/apps/gloamcrest.png"));
    EXPECT_TRUE(fs::is_regular_file(share / "metainfo/gloamcrest.metainfo.xml"));
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0)
        EXPECT_EQ(shell("desktop-file-validate " + quoted(share / "applications/gloamcrest.desktop")), 0) << output();
    ASSERT_EQ(shell(clean_env_command() + " /bin/sh " + quoted(top / "install-desktop-entry.sh") + " --remove"), 0)
        << output();
    EXPECT_FALSE(fs::exists(share / "applications/gloamcrest.desktop"));
    EXPECT_FALSE(fs::exists(share / "icons/hicolor/256x256/apps/gloamcrest.png"));
}

// Headless from the unpacked folder: the same picture as the built program's.
TEST_F(PackageTest, RunsHeadlessFromTheUnpackedFolder) {
    const std::string rom_name = rom_path("games/pulsar.nes");
    SKIP_IF_MISSING(rom_name);
    const fs::path rom = fs::canonical(rom_name);
    ASSERT_NO_FATAL_FAILURE(make_and_unpack());
    ASSERT_EQ(shell(clean_env_command() + " " + quoted(top / "gloamcrest") + " --headless --frames 60 --screenshot x.bmp " +
                    quoted(rom)),
              0)
        << output();
    EXPECT_TRUE(contains(output(), "frames: 60,")) << output();
    const std::string packaged = read_text(home / "x.bmp");
    ASSERT_EQ(packaged.substr(0, 2), "BM");
    ASSERT_EQ(shell(std::string("cd ") + quoted(dir) + " && " + quoted(GLOAM_BINARY) +
                    " --headless --frames 60 --screenshot built.bmp " + quoted(rom)),
              0)
        << output();
    EXPECT_TRUE(packaged == read_text(dir / "built.bmp")) << "the packaged program draws what the built one does";
}

// In a window from the unpacked folder, until the desktop asks it to quit.
TEST_F(PackageTest, OpensAWindowFromTheUnpackedFolder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const std::string rom_name = rom_path("games/pulsar.nes");
    SKIP_IF_MISSING(rom_name);
    const fs::path rom = fs::canonical(rom_name);
    ASSERT_NO_FATAL_FAILURE(make_and_unpack());
    // Other tests' windows take the focus now and then: the game must run on without it.
    fs::create_directories(home / ".local/share/gloamcrest-recomp/gloamcrest");
    std::ofstream(home / ".local/share/gloamcrest-recomp/gloamcrest/settings.ini") << "pause_on_focus_loss=0\n";

    std::vector<std::string> args = clean_env({"SDL_AUDIO_DRIVER=dummy"});
    if (sanitized) args.push_back("ASAN_OPTIONS=detect_leaks=0");  // desktop libraries keep allocations
    args.push_back((top / "gloamcrest").string());
    args.push_back(rom.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home_text = home.string(), err_path = (dir / "stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || chdir(home_text.c_str()) != 0) _exit(127);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    // Standard error is no terminal, so the program writes its log in HOME's data folder.
    const fs::path log_path = home / ".local/share/gloamcrest-recomp/gloamcrest/gloamcrest.log";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string log;
    int wstatus = 0;
    bool ended = false;
    while (!contains(log, "\nROM: ") && std::chrono::steady_clock::now() < give_up) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = read_text(log_path);
    }
    // Still running a second later: the game, not only the window, started.
    const auto alive_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ended && std::chrono::steady_clock::now() < alive_until) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid) ended = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the running program has mapped: its SDL3 from the unpacked folder, nothing from the tree
    // it was built in.
    const std::string maps = ended ? std::string() : read_text("/proc/" + std::to_string(pid) + "/maps");
    if (!ended) {
        kill(pid, SIGTERM);  // a quit request, as from the desktop
        const auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > wait_until) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
                ADD_FAILURE() << "the program did not end within 30 s of SIGTERM";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    log = read_text(log_path);
    const std::string details = log + read_text(err_path);
    ASSERT_FALSE(ended) << "ended before the window opened\n" << details;
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << details;
    EXPECT_TRUE(contains(log, "\nvideo: ")) << "a window opened\n" << details;
    EXPECT_TRUE(contains(log, "\nROM: " + rom.string() + "\n")) << details;
    const size_t frames = log.rfind("\nframes: ");
    ASSERT_NE(frames, std::string::npos) << "the exit statistics\n" << details;
    EXPECT_GT(std::atoi(log.c_str() + frames + 9), 0) << details;
    EXPECT_TRUE(contains(maps, (top / "lib/gloamcrest/libSDL3.so.0").string())) << maps;
    EXPECT_FALSE(contains(maps, source.string() + "/")) << maps;
}

namespace {

// The program in `args` (after `env -i`), in HOME, with its standard error in `err`, until its log
// holds one of `until` or `seconds` pass; then it is asked to quit. The log by then.
std::string run_until(std::vector<std::string> args, const fs::path& home, const fs::path& err, const fs::path& log,
                      const std::vector<std::string>& until, int seconds) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(home.c_str()) != 0) _exit(127);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status;
    while (std::chrono::steady_clock::now() < give_up) {
        text = read_text(log);
        if (std::any_of(until.begin(), until.end(), [&](const std::string& u) { return contains(text, u); })) break;
        if (waitpid(pid, &status, WNOHANG) == pid) return read_text(log) + read_text(err);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return read_text(log) + read_text(err);
}

}  // namespace

// The unpacked program makes a ROM's native code in the background with the translator and
// headers it carries, nothing of the build: with a compiler on the system's default path (`env -i`
// leaves no PATH) it ends up running native code; with none it says why once and plays on in the
// interpreter.
TEST_F(PackageTest, MakesNativeCodeFromTheUnpackedFolder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_NO_FATAL_FAILURE(make_and_unpack());
    for (const char* file : {"libexec/gloamcrest/gloam-translate", "lib/gloamcrest/include/recompiled/recompiled.h",
                             "lib/gloamcrest/include/runtime/machine.h"})
        EXPECT_TRUE(fs::is_regular_file(top / file)) << file;
    // Nothing in the package names the tree it was built in.
    ASSERT_EQ(shell("grep -rlF " + quoted(source / "") + " " + quoted(top / "libexec") + " " +
                    quoted(top / "lib/gloamcrest/include") + " || true"),
              0);
    EXPECT_EQ(output(), "");

    const std::string rom = (fs::path(GLOAM_FIXTURES_DIR) / "hooks.nes").string();
    const fs::path data = home / ".local/share/gloamcrest-recomp/gloamcrest", log = data / "gloamcrest.log";
    fs::create_directories(data);
    // Other tests' windows take the focus now and then: the game must run on without it.
    std::ofstream(data / "settings.ini") << "pause_on_focus_loss=0\n";
    auto args = [&](const std::vector<std::string>& more, int frames) {
        std::vector<std::string> a = clean_env({"SDL_AUDIO_DRIVER=dummy"});
        if (sanitized) a.push_back("ASAN_OPTIONS=detect_leaks=0");
        a.insert(a.end(), more.begin(), more.end());
        a.insert(a.end(), {(top / "gloamcrest").string(), "--no-audio", "--frames", std::to_string(frames), rom});
        return a;
    };

    bool compiler = false;
    for (const char* name : {"c++", "g++", "clang++"})
        compiler |= std::system(("PATH=$(getconf PATH) command -v " + std::string(name) + " >/dev/null").c_str()) == 0;
    if (compiler) {
        const std::string in_use = "native code: in use from frame ";
        std::string text = run_until(args({}, 36000), home, dir / "err", log, {in_use, "; playing in the interpreter"}, 300);
        EXPECT_TRUE(contains(text, "native code: translating and compiling in the background with ")) << text;
        EXPECT_TRUE(contains(text, "translator " + (top / "libexec/gloamcrest/gloam-translate").string() + "\n")) << text;
        EXPECT_TRUE(contains(text, in_use)) << text;
        std::vector<fs::path> objects;
        for (const auto& entry : fs::directory_iterator(data / "native")) objects.push_back(entry.path());
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(objects[0].extension(), ".so");
        fs::remove_all(data / "native");
        fs::remove(log);
    }

    // No compiler anywhere on the path.
    std::string text = run_until(args({"PATH=/nonexistent"}, 120), home, dir / "err", log, {"frames: 120,"}, 120);
    const std::string why = "native code: no C++ compiler found (c++, g++ or clang++ on PATH); playing in the interpreter\n";
    const size_t said = text.find(why);
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_EQ(text.find(why, said + 1), std::string::npos) << "said more than once:\n" << text;
    EXPECT_TRUE(contains(text, "frames: 120, recompiled entries: 0,")) << text;
}
