// Installation under a prefix: the program, its desktop entry, icon and metadata land in the
// standard places, and the installed program runs like the built one, with the same data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend_test_util.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Install, PutsEverythingInItsPlaceAndTheInstalledProgramRuns) {
    const fs::path root = frontend_temp_path("install"), prefix = root / "prefix", home = root / "xdg";
    fs::remove_all(root);
    std::string command = "'" GLOAM_CMAKE "' --install '" GLOAM_BUILD_DIR "' --prefix '" + prefix.string() +
                          "' > '" + (root.string() + ".out") + "' 2>&1";
    fs::create_directories(root);
    ASSERT_EQ(std::system(command.c_str()), 0) << read_text(root.string() + ".out");
    const fs::path binary = prefix / "bin" / "gloamcrest";
    for (const fs::path& p : {binary, prefix / "share/applications/gloamcrest.desktop",
                              prefix / "share/icons/hicolor/256x256/apps/gloamcrest.png",
                              prefix / "share/metainfo/gloamcrest.metainfo.xml"})
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
    const std::string entry = read_text(prefix / "share/applications/gloamcrest.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + binary.string() + "\" %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=gloamcrest\n"), std::string::npos) << entry;
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        std::string validate = "desktop-file-validate '" + (prefix / "share/applications/gloamcrest.desktop").string() + "'";
        EXPECT_EQ(std::system(validate.c_str()), 0);
    }

    // The remembered ROM in the data folder: the installed program, started without an argument
    // (as the desktop entry starts it), finds and runs it.
    const fs::path data = home / "gloamcrest-recomp" / "gloamcrest";
    fs::create_directories(data);
    fs::copy_file(std::string(GLOAM_FIXTURES_DIR) + "/hooks.nes", data / "gloamcrest.nes");
    // Other tests' windows take the focus now and then: the game must run on without it.
    if (FILE* f = std::fopen((data / "settings.ini").c_str(), "w")) {
        std::fputs("pause_on_focus_loss=0\n", f);
        std::fclose(f);
    }
    const bool windowed = std::getenv("DISPLAY") != nullptr;
    std::string run = "cd / && XDG_DATA_HOME='" + home.string() +
                      "' SDL_AUDIO_DRIVER=dummy ASAN_OPTIONS=detect_leaks=0 timeout 60 '" + binary.string() +
                      "' --no-audio --frames 3" + (windowed ? "" : " --headless") + " 2>'" + (root / "err").string() + "'";
    EXPECT_EQ(std::system(run.c_str()), 0) << read_text(root / "err");
    const std::string log = windowed ? read_text(data / "gloamcrest.log") : read_text(root / "err");
    EXPECT_NE(log.find("ROM: " + (data / "gloamcrest.nes").string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("frames: 3,"), std::string::npos) << log;
    fs::remove_all(root);
    fs::remove(root.string() + ".out");
}

namespace {

// The installed program in a window, started by `command` (a shell line ending in exec), until
// its log holds `until` or `seconds` pass; then it is ended. The log, or what it held by then.
std::string run_until(const std::string& command, const fs::path& log, const std::string& until, int seconds) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    std::string text;
    for (int waited = 0; waited < seconds * 10; waited++) {
        text = read_text(log);
        if (text.find(until) != std::string::npos) break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return read_text(log);
        usleep(100000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return read_text(log);
}

double seconds_after(const std::string& log, const std::string& before) {
    const size_t at = log.find(before);
    return at == std::string::npos ? -1 : atof(log.c_str() + at + before.size());
}

}  // namespace

// With a C++ compiler on the path, the installed program plays at once in the interpreter while it
// makes the ROM's native code in the background, and switches to it without a late frame; an
// object in its cache that fails a check (writable by others, another key recorded in it, another
// user's) is deleted and made again. Without a compiler it plays on and says why, once.
TEST(Install, TheInstalledProgramMakesNativeCodeWhileItPlays) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const fs::path root = frontend_temp_path("install_native"), prefix = root / "prefix";
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string install = "'" GLOAM_CMAKE "' --install '" GLOAM_BUILD_DIR "' --prefix '" + prefix.string() +
                                "' > '" + (root / "install.out").string() + "' 2>&1";
    ASSERT_EQ(std::system(install.c_str()), 0) << read_text(root / "install.out");
    for (const fs::path& p : {prefix / "libexec/gloamcrest/gloam-translate",
                              prefix / "lib/gloamcrest/include/recompiled/recompiled.h",
                              prefix / "lib/gloamcrest/include/runtime/machine.h"})
        EXPECT_TRUE(fs::is_regular_file(p)) << p;

    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/hooks.nes";
    auto command = [&](const fs::path& home, const std::string& environment, int frames = 36000) {
        return "cd / && " + environment + " XDG_DATA_HOME='" + home.string() +
               "' SDL_AUDIO_DRIVER=dummy ASAN_OPTIONS=detect_leaks=0 exec '" + (prefix / "bin/gloamcrest").string() +
               "' --no-audio --frames " + std::to_string(frames) + " '" + rom + "' 2>/dev/null";
    };
    const fs::path home = root / "xdg", data = home / "gloamcrest-recomp" / "gloamcrest";
    const std::string in_use = "native code: in use from frame ";
    const std::string around = "native code: the longest frame of the 30 before the switch took ";
    // Another test's window may take the focus: the game must not hold still waiting for it.
    fs::create_directories(data);
    std::ofstream(data / "settings.ini") << "pause_on_focus_loss=0\n";
    std::string log = run_until(command(home, ""), data / "gloamcrest.log", around, 300);
    ASSERT_NE(log.find(in_use), std::string::npos) << log;
    const double first = seconds_after(log, "native code: first frame at ");
    const double native = seconds_after(log.substr(log.find(in_use)), ", ");
    printf("first frame at %.2f s, native code in use at %.2f s\n", first, native);
    EXPECT_GE(first, 0.0) << log;
    EXPECT_LT(first, 2.0) << log;
    EXPECT_NE(log.find("native code: translating and compiling in the background"), std::string::npos) << log;
    // The switch costs no frame: the longest emulated frame around it stays under a frame period.
    double before = -1, after = -1, period = -1;
    if (log.find(around) != std::string::npos)
        sscanf(log.c_str() + log.find(around) + around.size(), "%lf ms, of the 30 from it %lf ms (a frame lasts %lf",
               &before, &after, &period);
    printf("longest frame before the switch %.2f ms, from it %.2f ms, period %.2f ms\n", before, after, period);
    EXPECT_GT(period, 0.0) << log;
    EXPECT_LT(after, period) << log;

    // The cache: private, one object, which becomes another user's business the moment others
    // may write it: then it is deleted and made again.
    const fs::path cache = data / "native";
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<fs::path> objects;
    for (const auto& entry : fs::directory_iterator(cache)) objects.push_back(entry.path());
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].extension(), ".so");
    fs::permissions(objects[0], fs::perms::others_write, fs::perm_options::add);
    fs::remove(data / "gloamcrest.log");
    log = run_until(command(home, ""), data / "gloamcrest.log", in_use, 300);
    EXPECT_NE(log.find("native code: refused " + objects[0].string() + " is writable by others; it is deleted and made again"),
              std::string::npos)
        << log;
    ASSERT_NE(log.find(in_use), std::string::npos) << log;
    EXPECT_EQ(fs::status(objects[0]).permissions() & fs::perms::others_write, fs::perms::none);

    // An object whose recorded key is not the one it is stored under.
    std::string bytes = read_text(objects[0]);
    const std::string key = objects[0].stem().string();
    const size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    std::ofstream(objects[0], std::ios::binary | std::ios::trunc) << bytes;
    fs::remove(data / "gloamcrest.log");
    log = run_until(command(home, ""), data / "gloamcrest.log", in_use, 300);
    EXPECT_NE(log.find("native code: refused " + objects[0].string() + ": it is stored under another key"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(in_use), std::string::npos) << log;

    fs::remove(data / "gloamcrest.log");
    if (getuid() == 0) {
        // Another user's file in the cache.
        ASSERT_EQ(chown(objects[0].c_str(), 4242, 4242), 0);
        log = run_until(command(home, ""), data / "gloamcrest.log", in_use, 300);
        EXPECT_NE(log.find("native code: refused " + objects[0].string() + " belongs to another user"), std::string::npos)
            << log;
        EXPECT_NE(log.find(in_use), std::string::npos) << log;
    }

    // No compiler: a fresh data folder, a path without one.
    const fs::path bare = root / "bare", bare_data = bare / "gloamcrest-recomp" / "gloamcrest";
    fs::create_directories(bare_data);
    std::ofstream(bare_data / "settings.ini") << "pause_on_focus_loss=0\n";
    log = run_until(command(bare, "unset CXX; export PATH=/nonexistent;", 120),
                    bare_data / "gloamcrest.log", "frames: 120,", 120);
    const std::string why = "native code: no C++ compiler found (c++, g++ or clang++ on PATH); playing in the interpreter\n";
    const size_t said = log.find(why);
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_EQ(log.find(why, said + 1), std::string::npos) << "said more than once:\n" << log;
    EXPECT_NE(log.find("frames: 120, recompiled entries: 0,"), std::string::npos) << log;
    fs::remove_all(root);
}
