// The profile loop without a flag: a windowed run records the entries of the blocks it interpreted
// into the data folder's traces/ (made on the first write, and only when there is something new),
// the next run's background translation is made with that trace, and a headless run writes nothing
// into the data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend_test_util.h"
#include "runtime/sha256.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program with `arguments` until its log holds `until` (then it is ended) or it exits.
std::string run_until(const fs::path& home, const std::string& arguments, const fs::path& log,
                      const std::string& until) {
    const std::string command = "cd / && XDG_DATA_HOME='" + home.string() +
                                "' SDL_AUDIO_DRIVER=dummy ASAN_OPTIONS=detect_leaks=0 exec '" GLOAM_BINARY
                                "' --no-audio " + arguments + " 2>>'" + (home / "stderr").string() + "'";
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    for (int waited = 0; waited < 3000; waited++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return read_text(log);
        if (!until.empty() && read_text(log).find(until) != std::string::npos) break;
        usleep(100000);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return read_text(log);
}

TEST(NativeTrace, AWindowedRunRecordsWhatItInterpretedAndTheNextTranslationUsesIt) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    const fs::path home = frontend_temp_path("native_trace"), data = home / "gloamcrest-recomp" / "gloamcrest";
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string rom = std::string(GLOAM_FIXTURES_DIR) + "/translate.nes";

    // Headless: nothing goes into the data folder, not even the folder.
    std::string log = run_until(home, "--headless --frames 60 '" + rom + "'", home / "stderr", "");
    EXPECT_NE(log.find("frames: 60,"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(home / "gloamcrest-recomp")) << log;

    // Another test's window may take the focus: the windowed runs must not hold still waiting for it.
    fs::create_directories(data);
    std::ofstream(data / "settings.ini") << "pause_on_focus_loss=0\n";

    // In a window, every block interpreted: the trace is made, in a private folder.
    log = run_until(home, "--interpret --frames 60 '" + rom + "'", data / "gloamcrest.log", "");
    const fs::path traces = data / "traces";
    ASSERT_TRUE(fs::is_directory(traces)) << log;
    EXPECT_EQ(fs::status(traces).permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(traces)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string trace = read_text(files[0]);
    EXPECT_EQ(trace.rfind("# Block entry points", 0), 0u) << trace;
    EXPECT_NE(trace.find(':'), std::string::npos) << trace;  // at least one bank:address line
    // Nothing new the second time: the file stays as it was.
    const auto written = fs::last_write_time(files[0]);
    run_until(home, "--interpret --frames 60 '" + rom + "'", data / "gloamcrest.log", "");
    EXPECT_EQ(fs::last_write_time(files[0]), written);

    // The background translation of the next run is made with that trace.
    log = run_until(home, "--frames 36000 '" + rom + "'", data / "gloamcrest.log", "native code: in use from frame");
    ASSERT_NE(log.find("native code: in use from frame"), std::string::npos) << log;
    char digest[65];
    sha256_hex(trace.data(), trace.size(), digest);
    std::vector<fs::path> objects;
    for (const auto& entry : fs::directory_iterator(data / "native")) objects.push_back(entry.path());
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(read_text(objects[0]).find(std::string("gloam-traces:") + digest), std::string::npos);
    fs::remove_all(home);
}

}  // namespace
