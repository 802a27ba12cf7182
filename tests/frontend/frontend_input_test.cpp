// Controller mapping from keyboard and gamepad, the event pump, hotkeys and gamepad hot-plug.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "frontend/bindings.h"
#include "frontend/host.h"
#include "frontend/input.h"
#include "frontend_test_util.h"
#include "runtime/runtime.h"

namespace {

// Builds a full scancode array with only the listed keys down, maps it to a controller byte and
// then cancels opposite directions.
uint8_t keyboard(std::initializer_list<SDL_Scancode> down) {
    bool keys[SDL_SCANCODE_COUNT] = {};
    for (SDL_Scancode k : down) keys[k] = true;
    return input_cancel_opposites(input_keyboard_buttons(keys));
}

// pressed is indexed by SDL button values and by this code's own pad inputs, such as the triggers;
// the stick defaults to centred, and opposite directions are not cancelled here.
uint8_t gamepad(std::initializer_list<int> down, int16_t x = 0, int16_t y = 0) {
    bool pressed[pad_input_count] = {};
    for (int b : down) pressed[b] = true;
    return input_gamepad_buttons(pressed, x, y);
}

}  // namespace

// A call that does nothing, used only to fill the queue of deferred calls.
static void do_nothing(uint64_t) {}

// A save or load that the full queue of deferred calls refuses is told to the player and not kept:
// nothing runs in its name when the queue drains.
TEST(FrontendInput, StateRequestsTheDeferredCallQueueRefusesAreReported) {
    host_config.headless = true;
    // 16 posts fill the queue, so the next post is refused.
    for (int i = 0; i < 16; i++) ASSERT_TRUE(post_deferred_call(do_nothing, 0));
    testing::internal::CaptureStderr();
    // Each refused request returns false and prints two lines: the queue's own message, then the
    // refusal the player sees.
    EXPECT_FALSE(input_request_state(false, "refused.sav"));
    EXPECT_FALSE(input_request_state(true, "refused.sav"));
    const std::string full = "zarov: deferred-call queue full (16 calls waiting), this one is dropped\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              full + "Save refused: too many calls waiting\n" + full + "Load refused: too many calls waiting\n");

    testing::internal::CaptureStderr();
    // Setting quit_requested makes run_machine only drain the queue; the empty stderr shows that
    // the refused save and load left nothing queued in their name.
    cpu_poll_yielded = 0;
    cpu_state.quit_requested = 1;
    run_machine();  // only drains the queue
    cpu_state.quit_requested = 0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Puts headless back for later tests in the same process.
    host_config.headless = false;
}

// The bits are 0x01 (X, K), 0x02 (Z, J), 0x04 (RShift, Backspace), 0x08 (Return), 0x10 up, 0x20
// down, 0x40 left and 0x80 right; with A, D and W held, left and right cancel and leave 0x10.
TEST(FrontendInput, KeyboardMapping) {
    struct {
        std::initializer_list<SDL_Scancode> keys;
        uint8_t want;
    } cases[] = {
        {{}, 0x00},
        {{SDL_SCANCODE_X}, 0x01},
        {{SDL_SCANCODE_K}, 0x01},
        {{SDL_SCANCODE_Z}, 0x02},
        {{SDL_SCANCODE_J}, 0x02},
        {{SDL_SCANCODE_RSHIFT}, 0x04},
        {{SDL_SCANCODE_BACKSPACE}, 0x04},
        {{SDL_SCANCODE_RETURN}, 0x08},
        {{SDL_SCANCODE_UP}, 0x10},
        {{SDL_SCANCODE_W}, 0x10},
        {{SDL_SCANCODE_DOWN}, 0x20},
        {{SDL_SCANCODE_S}, 0x20},
        {{SDL_SCANCODE_LEFT}, 0x40},
        {{SDL_SCANCODE_A}, 0x40},
        {{SDL_SCANCODE_RIGHT}, 0x80},
        {{SDL_SCANCODE_D}, 0x80},
        {{SDL_SCANCODE_LSHIFT, SDL_SCANCODE_SPACE, SDL_SCANCODE_KP_ENTER}, 0x00},  // unbound
        {{SDL_SCANCODE_LEFT, SDL_SCANCODE_D}, 0x00},     // opposite directions cancel
        {{SDL_SCANCODE_UP, SDL_SCANCODE_S}, 0x00},
        {{SDL_SCANCODE_LEFT, SDL_SCANCODE_UP}, 0x50},    // a diagonal stays
        {{SDL_SCANCODE_A, SDL_SCANCODE_D, SDL_SCANCODE_W}, 0x10},
        {{SDL_SCANCODE_X, SDL_SCANCODE_Z, SDL_SCANCODE_RETURN, SDL_SCANCODE_BACKSPACE}, 0x0F},
    };
    for (auto& c : cases) {
        std::string names;
        // The keys are named by scancode number in the failure message.
        for (SDL_Scancode k : c.keys) names += std::to_string(k) + " ";
        EXPECT_EQ(keyboard(c.keys), c.want) << "scancodes " << names;
    }
}

// The left stick presses the d-pad past the dead zone: 25 % of its travel by default.
TEST(FrontendInput, GamepadMappingAndStickDeadZone) {
    // Resets every setting, so that only stick_deadzone varies between cases.
    settings = settings_t{};
    struct {
        std::initializer_list<int> buttons;
        int16_t x, y;
        uint8_t want;
        // The default lets most cases leave out the dead zone.
        int deadzone = 25;
    } cases[] = {
        {{SDL_GAMEPAD_BUTTON_SOUTH}, 0, 0, 0x01},
        {{SDL_GAMEPAD_BUTTON_WEST}, 0, 0, 0x02},
        {{SDL_GAMEPAD_BUTTON_EAST}, 0, 0, 0x02},
        {{SDL_GAMEPAD_BUTTON_NORTH}, 0, 0, 0x00},
        {{SDL_GAMEPAD_BUTTON_BACK}, 0, 0, 0x04},
        {{SDL_GAMEPAD_BUTTON_START}, 0, 0, 0x08},
        {{SDL_GAMEPAD_BUTTON_GUIDE, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER}, 0, 0, 0x00},
        {{SDL_GAMEPAD_BUTTON_DPAD_UP}, 0, 0, 0x10},
        {{SDL_GAMEPAD_BUTTON_DPAD_DOWN}, 0, 0, 0x20},
        {{SDL_GAMEPAD_BUTTON_DPAD_LEFT}, 0, 0, 0x40},
        {{SDL_GAMEPAD_BUTTON_DPAD_RIGHT}, 0, 0, 0x80},
        {{pad_left_trigger, pad_right_trigger, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER}, 0, 0, 0x00},  // hotkeys only
        {{}, -8191, 8191, 0x00},  // the edge of the dead zone itself is neutral
        {{}, -8192, 0, 0x40},
        {{}, 8192, 0, 0x80},
        {{}, 0, -8192, 0x10},
        {{}, 0, 8192, 0x20},
        {{}, -32768, 32767, 0x60},
        {{}, -16383, 0, 0x00, 50},
        {{}, -16384, 0, 0x40, 50},
        {{}, 1, 0, 0x80, 0},
        {{}, 0, 0, 0x00, 0},
    };
    // At 25 % the threshold is 8192 of 32768: -8191 stays neutral and -8192 presses left. At 50 %
    // it is 16384, and at 0 any nonzero value presses. Negative y is up, so (-32768, 32767) gives
    // left plus down, 0x60.
    for (auto& c : cases) {
        settings.stick_deadzone = c.deadzone;
        EXPECT_EQ(gamepad(c.buttons, c.x, c.y), c.want) << "stick " << c.x << "," << c.y << " dead zone " << c.deadzone;
    }
    // Restores the defaults for later tests.
    settings = settings_t{};
}

TEST(FrontendInput, KeyboardAndGamepadCombineBeforeOppositesCancel) {
    bool keys[SDL_SCANCODE_COUNT] = {};
    keys[SDL_SCANCODE_X] = keys[SDL_SCANCODE_LEFT] = true;
    bool pressed[pad_input_count] = {};
    pressed[SDL_GAMEPAD_BUTTON_SOUTH] = pressed[SDL_GAMEPAD_BUTTON_DPAD_RIGHT] = true;
    // Keyboard left (0x40) and gamepad right (0x80) cancel only once they are combined; X and
    // South both give 0x01.
    uint8_t both = input_keyboard_buttons(keys) | input_gamepad_buttons(pressed, 0, 0);
    EXPECT_EQ(input_cancel_opposites(both), 0x01);
}

// Injects synthetic events into SDL's queue; push_window tags each one with the open window's ID.
class FrontendEvents : public frontend_window_test {
  protected:
    // SDL_PushEvent takes a non-const pointer.
    void push(const SDL_Event& e) { ASSERT_TRUE(SDL_PushEvent(const_cast<SDL_Event*>(&e))) << SDL_GetError(); }
    void push_type(SDL_EventType type) {
        SDL_Event e = {};
        e.type = type;
        push(e);
    }
    void push_window(SDL_EventType type) {
        SDL_Event e = {};
        e.type = type;
        e.window.windowID = SDL_GetWindowID(frontend_context.window);
        push(e);
    }
    // Closes any gamepad the test opened and clears the pointer, so that the next test starts with
    // none.
    void TearDown() override {
        if (active_gamepad) SDL_CloseGamepad(active_gamepad);
        active_gamepad = nullptr;
        frontend_window_test::TearDown();
    }
};

TEST_F(FrontendEvents, SystemQuitRequestsQuitAndCloseRequestOnlyLogs) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    // Drains whatever events arrived at startup, so they do not mix with the pushed ones.
    pump_events(0);  // whatever the window system sent at start

    testing::internal::CaptureStderr();
    push_window(SDL_EVENT_WINDOW_CLOSE_REQUESTED);
    // A close request only logs, naming the frame number passed to pump_events; the quit flag
    // stays 0.
    pump_events(7);
    EXPECT_EQ(cpu_state.quit_requested, 0);
    push_type(SDL_EVENT_QUIT);
    pump_events(42);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cpu_state.quit_requested, 1);
    EXPECT_NE(err.find("window close requested at frame 7\n"), std::string::npos) << err;
    EXPECT_NE(err.find("quit requested by the system (SDL_EVENT_QUIT) at frame 42\n"), std::string::npos) << err;
}

TEST_F(FrontendEvents, SlotHotkeyCyclesAndIgnoresKeyRepeats) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    pump_events(0);
    settings.state_slot = 3;
    testing::internal::CaptureStderr();
    push_key(SDL_SCANCODE_F6);
    push_key(SDL_SCANCODE_F6);
    push_key(SDL_SCANCODE_F6, true);  // a repeat does nothing
    // The slot starts at 3: the first F6 gives 4 and the second wraps to 1, and the absence of
    // "Slot 2" shows the repeat did nothing.
    pump_events(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.state_slot, 1);
    EXPECT_NE(err.find("Slot 4\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Slot 1\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Slot 2"), std::string::npos) << err;
}

TEST_F(FrontendEvents, FullscreenFollowsTheWindowAndTheHotkey) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    pump_events(0);
    settings.fullscreen = true;
    // settings.fullscreen follows window events, not only the hotkey.
    push_window(SDL_EVENT_WINDOW_LEAVE_FULLSCREEN);
    pump_events(1);
    EXPECT_FALSE(settings.fullscreen);
    push_window(SDL_EVENT_WINDOW_ENTER_FULLSCREEN);
    pump_events(1);
    EXPECT_TRUE(settings.fullscreen);
    // F11 toggles fullscreen off again.
    push_key(SDL_SCANCODE_F11);
    pump_events(1);
    EXPECT_FALSE(settings.fullscreen);
}

TEST_F(FrontendEvents, ScreenshotHotkeyNamesTheFileAfterTheFrame) {
    OPEN_WINDOW_OR_SKIP(256, 240);
    pump_events(0);
    std::filesystem::path dir = frontend_temp_path("shots");
    std::filesystem::create_directories(dir);
    std::filesystem::path old = std::filesystem::current_path();
    // Makes the temporary folder the working directory, so the screenshot is written there.
    std::filesystem::current_path(dir);
    push_key(SDL_SCANCODE_F12);
    push_key(SDL_SCANCODE_F12, true);
    testing::internal::CaptureStderr();
    // The repeated F12 is ignored, so only one file, named after frame 1234, is written.
    pump_events(1234);
    // The toast names the whole path, since the working folder is not one the player chose.
    const std::string told = testing::internal::GetCapturedStderr();
    const std::string full = std::filesystem::current_path().string() + "/screenshot-1234.bmp";
    EXPECT_EQ(std::string(toast_text), "Screenshot saved to " + full);

    // A working folder that is gone: the toast says the file was not written, and why.
    std::filesystem::path gone = dir / "gone";
    std::filesystem::create_directories(gone);
    std::filesystem::current_path(gone);
    // The directory is removed while it is still the working directory, so the next write fails.
    std::filesystem::remove(gone);
    push_key(SDL_SCANCODE_F12);
    testing::internal::CaptureStderr();
    pump_events(1300);
    // Discards the error output of the failed write.
    testing::internal::GetCapturedStderr();
    // Moves back out of the temporary tree before it is removed.
    std::filesystem::current_path(old);
    EXPECT_EQ(std::string(toast_text).rfind("Screenshot not saved: ", 0), 0u) << toast_text;
    EXPECT_GT(std::strlen(toast_text), std::strlen("Screenshot not saved: ")) << "the reason is given";
    int files = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename(), "screenshot-1234.bmp");
        files++;
    }
    // Only one file exists: neither the repeat nor the failed write added one.
    EXPECT_EQ(files, 1);
    std::filesystem::remove_all(dir);
}

TEST_F(FrontendEvents, FirstGamepadIsKeptUntilRemovedAndDrivesTheController) {
    // Other test processes open windows on the same display and may take the focus; SDL then stops
    // updating gamepads of an unfocused window unless told otherwise.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    OPEN_WINDOW_OR_SKIP(256, 240, SDL_INIT_GAMEPAD);
    pump_events(0);
    ASSERT_EQ(active_gamepad, nullptr);

    SDL_JoystickID first = frontend_attach_test_pad();
    ASSERT_NE(first, 0u) << SDL_GetError();
    // The first pad that is attached becomes the active gamepad.
    pump_events(1);
    ASSERT_NE(active_gamepad, nullptr);
    EXPECT_EQ(SDL_GetGamepadID(active_gamepad), first);

    SDL_JoystickID second = frontend_attach_test_pad();
    ASSERT_NE(second, 0u) << SDL_GetError();
    // A second pad does not replace the active one.
    pump_events(2);
    EXPECT_EQ(SDL_GetGamepadID(active_gamepad), first);

    SDL_Joystick* stick = SDL_GetGamepadJoystick(active_gamepad);
    auto set = [&](SDL_GamepadButton b, bool down) { SDL_SetJoystickVirtualButton(stick, b, down); };
    set(SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_SetJoystickVirtualAxis(stick, SDL_GAMEPAD_AXIS_LEFTX, -8191);  // the dead zone's edge
    pump_events(3);
    EXPECT_EQ(read_pad_buttons(), 0x01);
    SDL_SetJoystickVirtualAxis(stick, SDL_GAMEPAD_AXIS_LEFTX, -8192);
    pump_events(3);
    // Just past the dead zone the stick adds left: South 0x01 plus 0x40 gives 0x41.
    EXPECT_EQ(read_pad_buttons(), 0x41);
    set(SDL_GAMEPAD_BUTTON_DPAD_RIGHT, true);  // against the stick's Left
    pump_events(3);
    // The d-pad's right cancels the stick's left, leaving 0x01.
    EXPECT_EQ(read_pad_buttons(), 0x01);
    set(SDL_GAMEPAD_BUTTON_DPAD_RIGHT, false);
    set(SDL_GAMEPAD_BUTTON_SOUTH, false);
    SDL_SetJoystickVirtualAxis(stick, SDL_GAMEPAD_AXIS_LEFTX, 0);

    // Back + Start opens the menu and keeps Select and Start from the game until both are up.
    set(SDL_GAMEPAD_BUTTON_BACK, true);
    pump_events(4);
    // Back alone does not start the combo.
    EXPECT_FALSE(combo_release_wait);
    set(SDL_GAMEPAD_BUTTON_START, true);
    set(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pump_events(4);
    // Back and Start together set combo_release_wait.
    EXPECT_TRUE(combo_release_wait);
    frontend_context.next_frame_deadline_ns = 0;
    host_run_frame(5);
    // Select (0x04) and Start (0x08) are masked while the wait lasts, but South still reaches the
    // game.
    EXPECT_EQ(pad_state, 0x01);
    EXPECT_TRUE(combo_release_wait);
    set(SDL_GAMEPAD_BUTTON_BACK, false);
    host_run_frame(6);
    EXPECT_EQ(pad_state, 0x01);  // Start still held: still masked
    set(SDL_GAMEPAD_BUTTON_START, false);
    host_run_frame(7);
    // The wait ends only once both buttons are up.
    EXPECT_FALSE(combo_release_wait);
    set(SDL_GAMEPAD_BUTTON_START, true);
    host_run_frame(8);
    // Start reaches the game again: 0x08 with South's 0x01 gives 0x09.
    EXPECT_EQ(pad_state, 0x09);

    // Unplugging the first does not switch to the second.
    ASSERT_TRUE(SDL_DetachVirtualJoystick(first));
    pump_events(9);
    // Once the active pad is removed there is no active gamepad, even though the second is still
    // attached.
    EXPECT_EQ(active_gamepad, nullptr);
    ASSERT_TRUE(SDL_DetachVirtualJoystick(second));
    // Detaches the second pad so that no virtual pad is left for later tests.
    pump_events(10);
}
