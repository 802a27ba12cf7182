// Installation under a prefix: the program, its desktop entry, icon and metadata land in the
// standard places, and the installed program runs like the built one, with the same data folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
