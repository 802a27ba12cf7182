// ROM discovery and the welcome screen: the ROM test, the search order, the remembered copy, the
// dialog hand-over, and first starts driven end to end by SDL events in a real window.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "frontend_test_util.h"
#include "ui/welcome.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An iNES image: header with the given fields, then `body` bytes of filler (0xEA).
std::string ines(uint8_t prg_banks, uint8_t chr_banks, uint8_t flags6, uint8_t flags7, size_t body,
                 uint8_t byte9 = 0) {
    std::string image = {'N', 'E', 'S', 0x1A, (char)prg_banks, (char)chr_banks, (char)flags6, (char)flags7,
                         0, (char)byte9, 0, 0, 0, 0, 0, 0};
    return image + std::string(body, '\xEA');
}

// The assembled fixture that passes the game's recognition test (mapper 1, 128 KiB, the hook
// instructions in place).
std::string supported_rom() { return read_file(std::string(GLOAM_FIXTURES_DIR) + "/hooks.nes"); }

// Another game: NROM, 16 KiB PRG, 8 KiB CHR.
std::string other_rom() { return ines(1, 1, 0, 0, 0x4000 + 0x2000); }

class WelcomeTest : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        dir = frontend_temp_path("welcome");
        fs::remove_all(dir);
        fs::create_directories(data_dir());
        setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
        frontend_forget_data_folder();
        if (supported_rom().size() != 16 + 8 * 16384) GTEST_SKIP() << "fixture hooks.nes missing";
    }
    void TearDown() override {
        frontend_forget_data_folder();
        fs::remove_all(dir);
    }
    fs::path data_dir() const { return dir / "xdg" / "gloamcrest-recomp" / "gloamcrest"; }
    fs::path remembered() const { return data_dir() / "gloamcrest.nes"; }
    // A window for calling the welcome screen directly; false without a display.
    static bool open_window(int w, int h, SDL_Window** window, SDL_Renderer** renderer) {
        if (!SDL_Init(SDL_INIT_VIDEO) || !SDL_CreateWindowAndRenderer("welcome", w, h, 0, window, renderer))
            return false;
        frontend_pin_gl_drivers();
        frontend_guard_x11_errors();  // as the program does: other tests' windows ask for the clipboard
        return true;
    }
};

}  // namespace

TEST_F(WelcomeTest, RomCheckAppliesTheLoadersRulesWithThePlayersMessages) {
    const std::string too_short = "That ROM file looks damaged (too short).";
    const std::string other = "This isn't the version this build was made from (Gloamcrest, Europe). It can still "
                              "run in compatibility mode: slower, and with cheats disabled.";
    std::string trainer_rom = ines(1, 1, 0x04, 0, 512 + 0x4000 + 0x2000);
    struct case_t {
        const char* what;
        std::string bytes;
        int want;
        std::string message;
    } cases[] = {
        {"a text file", "just some text, not a ROM\n", rom_unusable, "That file isn't an NES ROM (.nes)."},
        {"shorter than a header", "NES\x1A", rom_unusable, "That file isn't an NES ROM (.nes)."},
        {"2 PRG banks announced, 20000 bytes held", ines(2, 0, 0, 0, 20000 - 16), rom_unusable, too_short},
        {"no PRG at all", ines(0, 1, 0, 0, 0x2000), rom_unusable, too_short},
        {"CHR ROM cut short", ines(1, 1, 0, 0, 0x4000 + 0x1000), rom_unusable, too_short},
        {"trainer announced, PRG then short", ines(1, 1, 0x04, 0, 0x4000 + 0x2000), rom_unusable, too_short},
        {"NES 2.0 size nibble: 16 MiB more PRG", ines(1, 1, 0, 0x08, 0x4000 + 0x2000, 0x0F), rom_unusable, too_short},
        {"mapper 4", ines(1, 1, 0x40, 0, 0x4000 + 0x2000), rom_unusable,
         "That ROM can't run here: mapper 4 is not supported."},
        {"NES 2.0 mapper 257", std::string(ines(1, 1, 0x10, 0x08, 0x4000 + 0x2000)).replace(8, 1, 1, '\x01'),
         rom_unusable, "That ROM can't run here: mapper 257 is not supported."},
        {"another game", other_rom(), rom_other_version, other},
        {"another game with a trainer", trainer_rom, rom_other_version, other},
        {"the supported ROM", supported_rom(), rom_ok, "untouched"},
    };
    for (const case_t& c : cases) {
        fs::path path = dir / "candidate.nes";
        write_file(path, c.bytes);
        char message[512] = "untouched";
        EXPECT_EQ(check_rom_file(path.c_str(), message, sizeof message), c.want) << c.what;
        EXPECT_EQ(std::string(message), c.message) << c.what;
    }
}

TEST_F(WelcomeTest, OnlyRegularFilesUpTo64MiBAreRead) {
    fs::path fifo = dir / "fifo.nes", big = dir / "big.nes", limit = dir / "limit.nes";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Sparse files: the size is what counts, not the blocks.
    write_file(big, supported_rom());
    fs::resize_file(big, rom_file_limit + 1);
    write_file(limit, supported_rom());
    fs::resize_file(limit, rom_file_limit);
    struct case_t {
        const char* what;
        fs::path path;
        std::string message;
    } cases[] = {
        {"missing", dir / "none.nes", "Couldn't read that file."},
        {"a folder", dir, "Couldn't read that file."},
        {"a FIFO with no writer", fifo, "Couldn't read that file."},
        {"64 MiB and one byte", big, "Couldn't read that file."},
        {"exactly 64 MiB of the supported ROM and padding", limit, "untouched"},
    };
    for (const case_t& c : cases) {
        auto start = std::chrono::steady_clock::now();
        char message[512] = "untouched";
        check_rom_file(c.path.c_str(), message, sizeof message);
        EXPECT_EQ(std::string(message), c.message) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
        char* copy = remember_rom(c.path.c_str(), true, message, sizeof message);
        EXPECT_EQ(copy != nullptr, c.message == "untouched") << c.what;
        SDL_free(copy);
    }
}

TEST_F(WelcomeTest, RememberingWritesTheCheckedBytesThroughATemporaryFile) {
    write_file(remembered(), "an older copy");
    fs::path chosen = dir / "chosen.nes";
    write_file(chosen, other_rom());
    char message[512] = "";
    char* copy = remember_rom(chosen.c_str(), true, message, sizeof message);
    ASSERT_NE(copy, nullptr) << message;
    EXPECT_EQ(fs::path(copy), remembered());
    SDL_free(copy);
    EXPECT_EQ(read_file(remembered()), other_rom());
    auto it = fs::directory_iterator(data_dir());
    EXPECT_EQ(std::distance(fs::begin(it), fs::end(it)), 1) << "no temporary file is left behind";

    // A ROM the program cannot run is never remembered.
    write_file(chosen, ines(2, 0, 0, 0, 20000 - 16));
    EXPECT_EQ(remember_rom(chosen.c_str(), true, message, sizeof message), nullptr);
    EXPECT_STREQ(message, "That ROM file looks damaged (too short).");
    EXPECT_EQ(read_file(remembered()), other_rom()) << "the good copy stays";

    // The data folder gone: it is made again for the copy.
    fs::remove_all(dir / "xdg");
    write_file(chosen, other_rom());
    copy = remember_rom(chosen.c_str(), true, message, sizeof message);
    EXPECT_NE(copy, nullptr) << message;
    SDL_free(copy);
    EXPECT_EQ(read_file(remembered()), other_rom());
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

    // A file where the data folder should be: the copy fails with the reason.
    fs::remove_all(dir / "xdg");
    write_file(data_dir(), "not a folder");
    EXPECT_EQ(remember_rom(chosen.c_str(), true, message, sizeof message), nullptr);
    EXPECT_STREQ(message, "Couldn't save a copy of the ROM: Not a directory");
}

// The welcome screen asks before it keeps another version: until the player picks "Use it
// anyway" nothing is remembered, and the bytes wait with the warning.
TEST_F(WelcomeTest, AnotherVersionIsHeldUntilAccepted) {
    const fs::path chosen = dir / "chosen.nes";
    write_file(chosen, other_rom());
    char message[512] = "", warning[512] = "";
    ASSERT_EQ(check_rom_file(chosen.c_str(), warning, sizeof warning), rom_other_version);
    void* held = nullptr;
    size_t held_length = 0;
    EXPECT_EQ(remember_rom(chosen.c_str(), false, message, sizeof message, &held, &held_length), nullptr);
    EXPECT_STREQ(message, warning);
    EXPECT_FALSE(fs::exists(remembered()));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(held), held_length), other_rom());
    SDL_free(held);

    // The supported ROM needs no one's agreement and leaves nothing held.
    held = nullptr;
    write_file(chosen, supported_rom());
    char* copy = remember_rom(chosen.c_str(), false, message, sizeof message, &held, &held_length);
    ASSERT_NE(copy, nullptr) << message;
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(read_file(remembered()), supported_rom());
    SDL_free(copy);
}

TEST_F(WelcomeTest, SearchOrderAndNoCandidateFromAFolderAnyoneMayWriteTo) {
    const fs::path app = dir / "app", shared = dir / "shared", work = dir / "work";
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    fs::create_directories(work / "rom");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work);
    const char* old_appimage = getenv("APPIMAGE");
    std::string saved_appimage = old_appimage ? old_appimage : "";
    auto found = [] {
        char* p = find_rom();
        std::string s = p ? p : "(none)";
        SDL_free(p);
        return s;
    };

    EXPECT_EQ(found(), "(none)");
    write_file(work / "gloamcrest.nes", "x");
    EXPECT_EQ(found(), "gloamcrest.nes");
    write_file(work / "rom" / "gloamcrest.nes", "x");
    EXPECT_EQ(found(), "rom/gloamcrest.nes");
    write_file(app / "gloamcrest.nes", "x");
    setenv("APPIMAGE", (app / "Gloamcrest-x86_64.AppImage").c_str(), 1);
    EXPECT_EQ(found(), (app / "gloamcrest.nes").string()) << "next to the AppImage";
    setenv("APPIMAGE", (shared / "Gloamcrest-x86_64.AppImage").c_str(), 1);
    write_file(shared / "gloamcrest.nes", "x");
    EXPECT_EQ(found(), "rom/gloamcrest.nes") << "not from a world-writable folder";
    write_file(remembered(), "any version, even a broken one");
    EXPECT_EQ(found(), remembered().string()) << "the remembered copy first";

    fs::current_path(work / "rom");
    chmod((work / "rom").c_str(), 0777);
    fs::remove(remembered());
    unsetenv("APPIMAGE");
    EXPECT_EQ(found(), "(none)") << "the working folder is world-writable";

    fs::current_path(old_cwd);
    if (old_appimage) setenv("APPIMAGE", saved_appimage.c_str(), 1);
}

// The search takes nothing another local user controls: not from a folder owned by someone other
// than the player or root, nor one others may write to, nor a file of theirs or one they may write
// to, also when a link of the player's points there. The working folder here is sticky and
// writable by all, as /tmp is.
TEST_F(WelcomeTest, NoCandidateThatAnotherUserControls) {
    const fs::path shared = dir / "shared", elsewhere = dir / "elsewhere";
    const uid_t other_user = 65534;
    const bool can_give_away = geteuid() == 0;  // only root can hand a file to another user
    const fs::path old_cwd = fs::current_path();
    const char* old_appimage = getenv("APPIMAGE");
    std::string saved_appimage = old_appimage ? old_appimage : "";
    unsetenv("APPIMAGE");
    enum { own, other_owner, group_writable, world_writable };
    const struct {
        const char* what;
        int folder, file;
        bool linked;  // rom/gloamcrest.nes is the player's link to a file in `elsewhere`
        bool found;
    } cases[] = {
        {"the player's folder and file", own, own, false, true},
        {"a folder of another user's", other_owner, own, false, false},
        {"a folder its group may write to", group_writable, own, false, false},
        {"a folder anyone may write to", world_writable, own, false, false},
        {"a file of another user's", own, other_owner, false, false},
        {"a file its group may write to", own, group_writable, false, false},
        {"a link to a file in another user's folder", other_owner, own, true, false},
        {"a link to a file in the player's folder", own, own, true, true},
    };
    for (const auto& c : cases) {
        if (!can_give_away && (c.folder == other_owner || c.file == other_owner)) continue;
        fs::remove_all(shared);
        fs::remove_all(elsewhere);
        fs::create_directories(shared / "rom");
        fs::create_directories(elsewhere);
        chmod(shared.c_str(), 01777);
        const fs::path target_folder = c.linked ? elsewhere : shared / "rom";
        const fs::path file = target_folder / "gloamcrest.nes";
        write_file(file, "x");
        if (c.linked) fs::create_symlink(file, shared / "rom" / "gloamcrest.nes");
        chmod(target_folder.c_str(), c.folder == group_writable ? 0775 : c.folder == world_writable ? 0757 : 0755);
        chmod(file.c_str(), c.file == group_writable ? 0664 : 0644);
        if (c.folder == other_owner) ASSERT_EQ(chown(target_folder.c_str(), other_user, other_user), 0);
        if (c.file == other_owner) ASSERT_EQ(chown(file.c_str(), other_user, other_user), 0);
        fs::current_path(shared);
        char* found = find_rom();
        fs::current_path(old_cwd);
        EXPECT_EQ(found ? std::string(found) : "(none)", c.found ? "rom/gloamcrest.nes" : "(none)") << c.what;
        SDL_free(found);
    }
    if (old_appimage) setenv("APPIMAGE", saved_appimage.c_str(), 1);
}

// The dialog's callback can arrive on another thread, twice, or after the screen ended: the last
// choice wins and the replaced one is freed (the leak checker sees the rest).
TEST_F(WelcomeTest, DialogHandOverKeepsTheLastChoiceAndLeaksNothing) {
    fs::path good = dir / "good.nes", other = dir / "other.nes";
    write_file(good, supported_rom());
    write_file(other, other_rom());
    const char* first[] = {other.c_str(), nullptr};
    const char* second[] = {good.c_str(), nullptr};
    const char* none[] = {nullptr};
    std::thread([&] { on_rom_dialog_done(nullptr, first, 0); }).join();
    std::thread([&] { on_rom_dialog_done(nullptr, second, 0); }).join();
    std::thread([&] { on_rom_dialog_done(nullptr, none, 0); }).join();  // a cancelled third dialog
    std::thread([&] { on_rom_dialog_done(nullptr, nullptr, 0); }).join();  // a failed one

    SDL_Window* window;
    SDL_Renderer* renderer;
    if (!open_window(640, 480, &window, &renderer)) GTEST_SKIP() << SDL_GetError();
    char* chosen = run_welcome_screen(window, renderer);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(fs::path(chosen), remembered());
    EXPECT_EQ(read_file(remembered()), supported_rom()) << "the later choice";
    SDL_free(chosen);
    on_rom_dialog_done(nullptr, first, 0);  // after the screen: kept in the slot, not leaked
    SDL_Quit();
}

// A supported ROM copied into the data folder by hand ends the screen in its first pass; another
// version copied there does not.
TEST_F(WelcomeTest, ARomCopiedIntoTheDataFolderByHand) {
    SDL_Window* window;
    SDL_Renderer* renderer;
    if (!open_window(640, 480, &window, &renderer)) GTEST_SKIP() << SDL_GetError();

    write_file(remembered(), other_rom());
    std::thread quitter([] {
        SDL_Delay(500);
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    });
    EXPECT_EQ(run_welcome_screen(window, renderer), nullptr) << "another version is not picked up";
    quitter.join();

    write_file(remembered(), supported_rom());
    auto start = std::chrono::steady_clock::now();
    char* chosen = run_welcome_screen(window, renderer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(fs::path(chosen), remembered());
    SDL_free(chosen);
    SDL_Quit();
}

// The whole program in this process, driven only by SDL events as a player's desktop sends them.
class WelcomeStartUp : public WelcomeTest {
  protected:
    fs::path log() const { return dir / "xdg" / "gloamcrest-recomp" / "gloamcrest" / "gloamcrest.log"; }
    fs::path data() const { return dir / "xdg" / "gloamcrest-recomp" / "gloamcrest"; }

    void SetUp() override {
        WelcomeTest::SetUp();
        if (IsSkipped()) return;
        if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set (run under xvfb-run)";
        frontend_forget_data_folder();
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        unsetenv("WAYLAND_DISPLAY");
        // The game must run on when other tests' windows take the focus.
        write_file(data() / "settings.ini", "pause_on_focus_loss=0\n");
        // Standard error must not be a terminal, so the program logs into its data folder.
        ASSERT_NE(freopen((dir / "stderr.txt").c_str(), "w", stderr), nullptr);
    }

    // Waits until the log holds `text` (after position `from`); false after 20 s.
    bool wait_for_log(const std::string& text, size_t from = 0) {
        for (int i = 0; i < 400; i++) {
            std::string l = read_file(log());
            if (l.size() > from && l.find(text, from) != std::string::npos) return true;
            SDL_Delay(50);
        }
        return false;
    }
    bool wait_for_window() {
        if (!wait_for_log("\nvideo: ")) return false;
        SDL_Delay(500);  // the welcome screen's first passes
        return true;
    }
    static void push_drop(const std::string& path) {
        SDL_Event e{};
        e.type = SDL_EVENT_DROP_FILE;
        e.drop.timestamp = SDL_GetTicksNS();
        e.drop.data = path.c_str();  // outlives the event: the test holds the string
        SDL_PushEvent(&e);
    }
    static void push_key(SDL_Keycode key, SDL_Scancode scancode) {
        for (bool down : {true, false}) {
            SDL_Event e{};
            e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
            e.key.timestamp = SDL_GetTicksNS();
            e.key.windowID = SDL_GetWindowID(frontend_context.window);
            e.key.key = key;
            e.key.scancode = scancode;
            e.key.down = down;
            SDL_PushEvent(&e);
            SDL_Delay(100);
        }
    }
    static void push_quit() {
        SDL_Event e{};
        e.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&e);
    }
    int run_program(std::vector<std::string> args, const std::function<void()>& player) {
        std::vector<char*> argv;
        std::string name = "gloamcrest";
        argv.push_back(name.data());
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::thread helper([&] {
            // SDL unloads the GL driver at exit, and the leak checker then blames the driver's
            // own bookkeeping on an unknown module: keep it loaded.
            if (wait_for_log("\nvideo: ")) frontend_pin_gl_drivers();
            player();
        });
        int status = app_main((int)args.size() + 1, argv.data());
        helper.join();
        SDL_Quit();
        return status;
    }
};

TEST_F(WelcomeStartUp, FirstRunEndToEnd) {
    const fs::path text = dir / "notes.txt", other = dir / "other.nes";
    write_file(text, "Gloamcrest: remember to buy milk\n");
    write_file(other, other_rom());
    const std::string text_s = text.string(), other_s = other.string();
    bool steps_ok = true;
    std::string failed_step;
    auto step = [&](bool ok, const char* what) {
        if (!ok && steps_ok) steps_ok = false, failed_step = what;
        return ok;
    };
    int status = run_program({"--no-audio", "--frames", "10", "--scale", "1"}, [&] {
        if (!step(wait_for_window(), "the welcome screen appears")) return push_quit();
        push_drop(text_s);
        if (!step(wait_for_log("ROM check: " + text_s + ": That file isn't an NES ROM (.nes).\n"), "text file"))
            return push_quit();
        push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // nothing to accept: "Use it anyway" is not offered
        SDL_Delay(300);
        step(!fs::exists(data() / "gloamcrest.nes"), "no copy of a text file");
        push_drop(other_s);
        if (!step(wait_for_log("ROM check: " + other_s + ": This isn't the version this build was made from"),
                  "other version"))
            return push_quit();
        SDL_Delay(300);
        push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // "Use it anyway" has the keyboard focus
        if (!step(wait_for_log("ROM: " + (data() / "gloamcrest.nes").string() + "\n"), "use it anyway"))
            push_quit();
    });
    const std::string log_text = read_file(log());
    EXPECT_TRUE(steps_ok) << failed_step << "\n" << log_text;
    EXPECT_EQ(status, 0) << log_text;
    EXPECT_EQ(read_file(data() / "gloamcrest.nes"), other_rom());
    EXPECT_NE(log_text.find("cheats disabled"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("exiting normally\nframes: 10,"), std::string::npos) << log_text;

    // The next start without an argument goes straight to the game.
    const size_t before = log_text.size();
    std::string command = "timeout 60 env XDG_DATA_HOME='" + (dir / "xdg").string() +
                          "' SDL_AUDIO_DRIVER=dummy ASAN_OPTIONS=detect_leaks=0 '" GLOAM_BINARY
                          "' --no-audio --frames 3 --scale 1 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string second = read_file(log()).substr(before);
    EXPECT_NE(second.find("ROM: " + (data() / "gloamcrest.nes").string() + "\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("ROM check"), std::string::npos) << second;
    EXPECT_NE(second.find("frames: 3,"), std::string::npos) << second;
}

TEST_F(WelcomeStartUp, ClosingTheWindowOnTheWelcomeScreenEndsWithStatus1) {
    bool shown = false;
    int status = run_program({"--no-audio", "--scale", "1"}, [&] {
        shown = wait_for_window();
        push_quit();
    });
    EXPECT_TRUE(shown);
    EXPECT_EQ(status, 1);
    const std::string log_text = read_file(log());
    EXPECT_NE(log_text.find("\nno ROM chosen, exiting\n"), std::string::npos) << log_text;
    EXPECT_EQ(log_text.find("ROM: "), std::string::npos) << log_text;
}

// A remembered copy the loader refuses (cut short by a full disk) leads back to the welcome
// screen, where a good ROM dropped in replaces it.
TEST_F(WelcomeStartUp, ABrokenRememberedCopyLeadsToTheWelcomeScreen) {
    write_file(data() / "gloamcrest.nes", supported_rom().substr(0, 50000));
    const fs::path good = dir / "good.nes";
    write_file(good, supported_rom());
    const std::string good_s = good.string();
    int status = run_program({"--no-audio", "--frames", "5", "--scale", "1"}, [&] {
        if (!wait_for_log(" is truncated\n")) return push_quit();
        SDL_Delay(500);
        push_drop(good_s);
        if (!wait_for_log("exiting normally")) push_quit();
    });
    const std::string log_text = read_file(log());
    EXPECT_EQ(status, 0) << log_text;
    EXPECT_NE(log_text.find("ROM check: " + good_s + ": ok\n"), std::string::npos) << log_text;
    EXPECT_EQ(read_file(data() / "gloamcrest.nes"), supported_rom());
    EXPECT_EQ(log_text.find("cheats disabled"), std::string::npos) << "recognised as the game";
}

// "Change ROM..." in the options menu opens the welcome screen over the game. A file dropped there is
// only held: Escape goes back to the game with the remembered copy as it was; confirming ("Use it
// anyway" for another version) replaces it and starts the program again with it.
TEST_F(WelcomeStartUp, ChangeRomFromTheMenuReplacesTheCopyOnlyWhenConfirmed) {
    write_file(data() / "gloamcrest.nes", supported_rom());
    const fs::path other = dir / "other.nes";
    write_file(other, other_rom());
    const std::string other_s = other.string();
    static std::string restarted_with;
    restarted_with.clear();
    void (*const restart)(int, char**, const char*) = app_restart;
    app_restart = [](int, char**, const char* rom) { restarted_with = rom; };
    bool steps_ok = true;
    std::string failed_step;
    auto step = [&](bool ok, const char* what) {
        if (!ok && steps_ok) steps_ok = false, failed_step = what;
        return ok;
    };
    // Escape opens the menu; Down walks to "Change ROM..." and Return presses it.
    auto change_rom = [&](size_t from) {
        push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
        for (int i = 0; i < 60; i++) {
            const int focused = menu_focused_control();
            if (focused >= 0 && std::string(menu_control_name(focused)) == "Change ROM...") break;
            push_key(SDLK_DOWN, SDL_SCANCODE_DOWN);
        }
        push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);
        return wait_for_log("change ROM from the menu\n", from) && (SDL_Delay(500), true);
    };
    int status = run_program({"--no-audio", "--scale", "2"}, [&] {
        if (!step(wait_for_log("\nROM: "), "the game starts")) return push_quit();
        SDL_Delay(500);
        if (!step(change_rom(0), "Change ROM... opens the welcome screen")) return push_quit();
        push_drop(other_s);
        if (!step(wait_for_log("ROM check: " + other_s + ": This isn't the version"), "other version held"))
            return push_quit();
        step(read_file(data() / "gloamcrest.nes") == supported_rom(), "held, not remembered");
        push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE);
        if (!step(wait_for_log("ROM unchanged, back to the game\n"), "Escape goes back")) return push_quit();
        step(read_file(data() / "gloamcrest.nes") == supported_rom(), "cancel keeps the copy");
        SDL_Delay(500);
        const size_t again = read_file(log()).size();
        if (!step(change_rom(again), "Change ROM... a second time")) return push_quit();
        push_drop(other_s);
        if (!step(wait_for_log("ROM check: " + other_s + ": This isn't the version", again), "other version again"))
            return push_quit();
        SDL_Delay(300);
        push_key(SDLK_RETURN, SDL_SCANCODE_RETURN);  // "Use it anyway" has the keyboard focus
        if (!step(wait_for_log("exiting normally", again), "confirmed: the run ends")) push_quit();
    });
    app_restart = restart;
    const std::string log_text = read_file(log());
    EXPECT_TRUE(steps_ok) << failed_step << "\n" << log_text;
    EXPECT_EQ(status, 0) << log_text;
    EXPECT_EQ(read_file(data() / "gloamcrest.nes"), other_rom());
    EXPECT_EQ(restarted_with, (data() / "gloamcrest.nes").string()) << log_text;
    EXPECT_NE(log_text.find("ROM changed to " + (data() / "gloamcrest.nes").string()), std::string::npos) << log_text;
}

// The check's message is amber when the ROM can still run ("Use it anyway"), red when it cannot.
TEST_F(WelcomeTest, MessagesAreAmberForAnotherVersionAndRedForAnUnusableFile) {
    SDL_Window* window;
    SDL_Renderer* renderer;
    if (!open_window(800, 600, &window, &renderer)) GTEST_SKIP() << SDL_GetError();
    ImGui::CreateContext();
    ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
    ImGui_ImplSDLRenderer3_Init(renderer);
    // Pixels of the message's colour (anti-aliased text reaches it at the glyphs' cores).
    auto count = [&](bool warning, bool offer, uint8_t r, uint8_t g, uint8_t b) {
        for (int frame = 0; frame < 3; frame++) {  // the first frames lay the window out
            SDL_SetRenderDrawColor(renderer, 16, 12, 32, 255);
            SDL_RenderClear(renderer);
            draw_welcome_window(renderer, "Some message for the player.", offer, warning, "/data/", false);
        }
        SDL_Surface* shot = SDL_RenderReadPixels(renderer, nullptr);
        int n = 0;
        for (int y = 0; y < shot->h; y++)
            for (int x = 0; x < shot->w; x++) {
                uint8_t pr, pg, pb;
                SDL_ReadSurfacePixel(shot, x, y, &pr, &pg, &pb, nullptr);
                n += std::abs(pr - r) < 8 && std::abs(pg - g) < 8 && std::abs(pb - b) < 8;
            }
        SDL_DestroySurface(shot);
        return n;
    };
    const uint8_t amber[3] = {255, 204, 76}, red[3] = {255, 115, 115};
    EXPECT_GT(count(true, true, amber[0], amber[1], amber[2]), 50);
    EXPECT_EQ(count(true, true, red[0], red[1], red[2]), 0);
    EXPECT_GT(count(false, false, red[0], red[1], red[2]), 50);
    EXPECT_EQ(count(false, false, amber[0], amber[1], amber[2]), 0);
    welcome_release_textures();
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    SDL_Quit();
}

// A supported ROM copied into the data folder while the screen is open ends it within a second.
TEST_F(WelcomeTest, ARomCopiedInWhileTheScreenIsOpenIsTakenWithinASecond) {
    SDL_Window* window;
    SDL_Renderer* renderer;
    if (!open_window(640, 480, &window, &renderer)) GTEST_SKIP() << SDL_GetError();
    std::atomic<int64_t> copied_at{0};
    std::atomic<bool> done{false};
    std::thread player([&] {
        SDL_Delay(700);
        write_file(remembered(), supported_rom());
        copied_at = (int64_t)SDL_GetTicks();
        // A screen that missed it is ended after five seconds, and the test fails below.
        for (int i = 0; i < 50 && !done; i++) SDL_Delay(100);
        if (done) return;
        SDL_Event quit{};
        quit.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&quit);
    });
    char* chosen = run_welcome_screen(window, renderer);
    const int64_t ended_at = (int64_t)SDL_GetTicks();
    done = true;
    player.join();
    ASSERT_NE(chosen, nullptr) << "the copied ROM was not picked up";
    EXPECT_EQ(fs::path(chosen), remembered());
    EXPECT_LE(ended_at - copied_at.load(), 1300) << "looked for once a second, plus a pass";
    SDL_free(chosen);
    SDL_Quit();
}

// With a gamepad alone every button of the welcome window can be reached with the d-pad and
// pressed with A; "Copy path" puts the data folder on the clipboard.
TEST_F(WelcomeTest, EveryButtonIsReachedWithTheDpadAndPressedWithA) {
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_Window* window;
    SDL_Renderer* renderer;
    if (!open_window(1280, 800, &window, &renderer)) GTEST_SKIP() << SDL_GetError();
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_GAMEPAD)) << SDL_GetError();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    ImGui::GetIO().ConfigDebugIgnoreFocusLoss = true;
    ImGui_ImplSDL3_InitForSDLRenderer(window, renderer);
    ImGui_ImplSDLRenderer3_Init(renderer);
    const SDL_JoystickID pad = frontend_attach_test_pad();
    ASSERT_NE(pad, 0u) << SDL_GetError();
    SDL_Joystick* stick = SDL_OpenJoystick(pad);
    const std::string folder = data_dir().string() + "/";
    int last_choice = welcome_none;
    auto pass = [&] {
        SDL_Event e;
        while (SDL_PollEvent(&e)) ImGui_ImplSDL3_ProcessEvent(&e);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);
        const int choice = draw_welcome_window(renderer, "", false, false, folder.c_str(), false);
        if (choice != welcome_none) last_choice = choice;
        SDL_RenderPresent(renderer);
    };
    auto tap = [&](SDL_GamepadButton b) {
        SDL_SetJoystickVirtualButton(stick, b, true);
        pass();
        SDL_SetJoystickVirtualButton(stick, b, false);
        pass();
    };
    for (int i = 0; i < 4; i++) pass();
    ImGuiWindow* welcome = ImGui::FindWindowByName("Welcome");
    ASSERT_NE(welcome, nullptr);
    const char* const buttons[] = {"Choose ROM file...", "Open data folder", "Copy path", "Quit"};
    std::vector<std::string> reached;
    auto note = [&] {
        for (const char* b : buttons)
            if (ImGui::GetCurrentContext()->NavId == welcome->GetID(b) &&
                std::find(reached.begin(), reached.end(), b) == reached.end())
                reached.push_back(b);
    };
    tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);  // the first press shows the focus
    note();
    for (int i = 0; i < 6; i++) {
        tap(SDL_GAMEPAD_BUTTON_DPAD_UP);
        note();
    }
    for (int row = 0; row < 6; row++) {
        tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
        note();
        for (int i = 0; i < 3; i++) {
            tap(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
            note();
            if (ImGui::GetCurrentContext()->NavId == welcome->GetID("Copy path")) {
                tap(SDL_GAMEPAD_BUTTON_SOUTH);
                const char* text = SDL_GetClipboardText();
                EXPECT_EQ(std::string(text ? text : ""), folder);
                SDL_free((void*)text);
            }
        }
        for (int i = 0; i < 3; i++) tap(SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    }
    std::vector<std::string> all(std::begin(buttons), std::end(buttons));
    std::sort(reached.begin(), reached.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(reached, all);
    // A on the last one reached: "Quit" ends the screen.
    for (int i = 0; i < 8; i++) tap(SDL_GAMEPAD_BUTTON_DPAD_DOWN);
    for (int i = 0; i < 3; i++) tap(SDL_GAMEPAD_BUTTON_DPAD_RIGHT);
    ASSERT_EQ(ImGui::GetCurrentContext()->NavId, welcome->GetID("Quit"));
    tap(SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_EQ(last_choice, welcome_quit);
    SDL_CloseJoystick(stick);
    SDL_DetachVirtualJoystick(pad);
    welcome_release_textures();
    ImGui_ImplSDLRenderer3_Shutdown();
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
    SDL_Quit();
}
