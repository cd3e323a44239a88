// SPDX-License-Identifier: MIT
// The X11 backend against a private Xvfb: the lookup follows layout changes of
// the running server, and a separate X client sees the injected key events.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/stat.h>

#include <xcb/xcb.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "XOtherKeyboard.h"
#include "XServer.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/x11/X11Keyboard.h"

namespace keyboard {
namespace {

using namespace std::chrono_literals;
using keys::KeyboardError;
using keys::KeyDir;
using keys::KeyEvent;

// X keycodes of the evdev keymaps Xvfb loads.
constexpr std::uint8_t kAE01 = 10, kAE02 = 11, kAE10 = 19, kAE12 = 21, kAD01 = 24, kAD06 = 29, kAD08 = 31, kReturn = 36,
                       kControlL = 37, kAC01 = 38, kTilde = 49, kShiftL = 50, kAB01 = 52, kAltL = 64, kSpace = 65,
                       kF12 = 96, kSuperL = 133;
constexpr std::uint16_t kShiftMask = XCB_MOD_MASK_SHIFT;

struct Seen {
    bool press;
    std::uint8_t keycode;
    std::uint16_t state;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << (s.press ? "press " : "release ") << int{s.keycode} << " state " << s.state;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

// A second X client: a focused window that records the key events it gets.
class KeyRecorder {
public:
    explicit KeyRecorder(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
    ~KeyRecorder() { xcb_disconnect(conn_); }
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    // Maps the window and gives it the keyboard focus.
    ::testing::AssertionResult open() {
        if (xcb_connection_has_error(conn_)) return ::testing::AssertionFailure() << "no connection";
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t mask =
            XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
        xcb_map_window(conn_, window_);
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        const Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        if (!focus || focus->focus != window_) return ::testing::AssertionFailure() << "window did not get the focus";

        const Reply<xcb_xkb_use_extension_reply_t> xkb(
            xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr));
        if (!xkb || !xkb->supported) return ::testing::AssertionFailure() << "no XKB";
        return ::testing::AssertionSuccess();
    }

    // From now on `until` notes where in the key events the server announced
    // its first new keymap or group change: the events after it were
    // translated by the server with the new layout.
    ::testing::AssertionResult watchLayout() {
        const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id);
        if (xkb == nullptr || !xkb->present) return ::testing::AssertionFailure() << "no XKB";
        xkbEventBase_ = xkb->first_event;
        xcb_xkb_select_events_details_t details{};
        details.affectState = XCB_XKB_STATE_PART_GROUP_LOCK;
        details.stateDetails = XCB_XKB_STATE_PART_GROUP_LOCK;
        details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
        details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
        const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
        const Reply<xcb_generic_error_t> error(xcb_request_check(
            conn_, xcb_xkb_select_events_aux_checked(conn_, XCB_XKB_ID_USE_CORE_KBD, events, 0, 0, 0, 0, &details)));
        if (error) return ::testing::AssertionFailure() << "cannot select XKB events";
        return ::testing::AssertionSuccess();
    }
    // Index of the first key event that came after the layout changed.
    std::optional<std::size_t> switchedAt() const { return switchedAt_; }

    // Key events up to and including the release of `lastReleased`, or all that came
    // within the time limit.
    std::vector<Seen> until(std::uint8_t lastReleased, std::chrono::milliseconds limit = 5s) {
        std::vector<Seen> seen;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
                const Reply<xcb_generic_event_t> ev(raw);
                const std::uint8_t type = ev->response_type & 0x7F;
                if (xkbEventBase_ != 0 && type == xkbEventBase_ && !switchedAt_ && isSwitch(*ev))
                    switchedAt_ = seen.size();
                if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
                const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev.get());
                seen.push_back({type == XCB_KEY_PRESS, key->detail, key->state});
                if (type == XCB_KEY_RELEASE && key->detail == lastReleased) return seen;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms || xcb_connection_has_error(conn_)) return seen;
            pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    std::vector<int> keysDown() {
        std::vector<int> down;
        const Reply<xcb_query_keymap_reply_t> km(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
        if (!km) return {-1};
        for (int kc = 0; kc < 256; ++kc)
            if (km->keys[kc / 8] & (1u << (kc % 8))) down.push_back(kc);
        return down;
    }

    void lockGroup(std::uint8_t group) {
        xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
        sync();
    }
    // Switches locks on (Caps Lock is Lock, Num Lock Mod2) or off.
    void lockModifiers(std::uint8_t mask, bool on) {
        xcb_xkb_latch_lock_state(conn_, XCB_XKB_ID_USE_CORE_KBD, mask, on ? mask : 0, 0, 0, 0, 0, 0);
        sync();
    }

private:
    // setxkbmap first sets the map of the old layout again (a new keyboard
    // notification with nothing for a lookup to change); the new layout comes
    // with the keyboard it fetches by name.
    static bool isSwitch(const xcb_generic_event_t& ev) {
        xcb_xkb_new_keyboard_notify_event_t nkn{};
        std::memcpy(&nkn, &ev, sizeof nkn);
        return nkn.xkbType != XCB_XKB_NEW_KEYBOARD_NOTIFY || nkn.requestMinor == XCB_XKB_GET_KBD_BY_NAME;
    }

    void sync() {
        const Reply<xcb_get_input_focus_reply_t> r(
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

    xcb_connection_t* conn_;
    xcb_window_t window_ = 0;
    std::uint8_t xkbEventBase_ = 0;
    std::optional<std::size_t> switchedAt_;
};

// What the routine does per received byte, through the backend.
void Type(X11Keyboard& kb, std::string_view bytes) {
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const keys::CharEvents ev = keys::charEvents(b, kb.keyScan(b));
        kb.send({ev.begin(), ev.size()});
    }
    kb.send({&keys::kShiftRelease, 1});
}

// Marks the end of a run: everything injected before it has been delivered
// once the recorder sees its release.
void SendSentinel(X11Keyboard& kb) {
    const std::array<KeyEvent, 2> f12{KeyEvent{kF12, KeyDir::Press}, KeyEvent{kF12, KeyDir::Release}};
    kb.send(f12);
}

// The key's layout row: which key types it and whether Shift goes down.
struct Typed {
    char ch;
    std::uint8_t keycode; // 0: the layout has no key for it
    bool shifted;
};

// The events a client sees for these characters: Shift goes down before a
// shifted character and up right after its key; a release of a Shift that is
// up reaches nobody.
std::vector<Seen> ExpectedEvents(const std::vector<Typed>& rows) {
    std::vector<Seen> out;
    for (const Typed& r : rows) {
        if (r.keycode == 0) continue;
        if (r.shifted) out.push_back({true, kShiftL, 0});
        const std::uint16_t state = r.shifted ? kShiftMask : 0;
        out.push_back({true, r.keycode, state});
        out.push_back({false, r.keycode, state});
        if (r.shifted) out.push_back({false, kShiftL, kShiftMask});
    }
    out.push_back({true, kF12, 0});
    out.push_back({false, kF12, 0});
    return out;
}

std::string TextOf(const std::vector<Typed>& rows) {
    std::string s;
    for (const Typed& r : rows) s += r.ch;
    return s;
}

std::optional<KeyboardError::Kind> ErrorKind(const std::function<void()>& f) {
    try {
        f();
    } catch (const KeyboardError& e) {
        return e.kind();
    }
    return std::nullopt;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class X11KeyboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = testsupport::Xvfb::Start(std::vector<std::string>{}, why_); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!server_) {
            if (!testsupport::HaveTool("Xvfb")) GTEST_SKIP() << why_;
            FAIL() << why_;
        }
        if (!testsupport::HaveTool("setxkbmap")) GTEST_SKIP() << "setxkbmap is not installed";
        ASSERT_EQ(setLayout("us"), 0);
    }

    static const std::string& display() { return server_->display(); }
    static int setLayout(const std::string& layouts) {
        return testsupport::RunTool({"setxkbmap", "-display", display(), "-layout", layouts, "-variant", ""});
    }

    static inline std::optional<testsupport::Xvfb> server_;
    static inline std::string why_;
};

TEST_F(X11KeyboardTest, LookupFollowsLayoutChangesWithoutRecreation) {
    X11Keyboard kb(display());
    EXPECT_EQ(kb.keyScan('z'), kAB01);
    EXPECT_EQ(kb.keyScan('@'), 0x100 | kAE02);

    ASSERT_EQ(setLayout("de"), 0);
    EXPECT_TRUE(Eventually([&] { return kb.keyScan('z') == kAD06; })) << "got " << kb.keyScan('z');
    EXPECT_EQ(kb.keyScan('@'), 0x600 | kAD01);

    ASSERT_EQ(setLayout("us"), 0);
    EXPECT_TRUE(Eventually([&] { return kb.keyScan('z') == kAB01; })) << "got " << kb.keyScan('z');
    EXPECT_EQ(kb.keyScan('@'), 0x100 | kAE02);
}

TEST_F(X11KeyboardTest, LookupFollowsGroupSwitch) {
    ASSERT_EQ(setLayout("us,de"), 0);
    KeyRecorder other(display());
    ASSERT_TRUE(other.open());
    X11Keyboard kb(display());
    EXPECT_EQ(kb.keyScan('z'), kAB01);

    other.lockGroup(1);
    EXPECT_TRUE(Eventually([&] { return kb.keyScan('z') == kAD06; })) << "got " << kb.keyScan('z');
    other.lockGroup(0);
    EXPECT_TRUE(Eventually([&] { return kb.keyScan('z') == kAB01; })) << "got " << kb.keyScan('z');
}

// Another client switches the layout while a flood is typed at delay 0: the
// characters the server receives after the switch must use the new layout's
// keys, except those already on their way (at most the backend's window).
// 'z' sits on AB01 in "us" and on AD06 in "de", so each press tells which
// table typed it.
TEST_F(X11KeyboardTest, FloodFollowsLayoutSwitchAtOnce) {
    struct Case {
        const char* name;
        const char* layouts;
        std::function<void(const std::string&)> toGerman;
    };
    const Case cases[] = {
        {"setxkbmap", "us",
         [](const std::string& d) {
             testsupport::RunTool({"setxkbmap", "-display", d, "-layout", "de", "-variant", ""});
         }},
        {"group lock", "us,de",
         [](const std::string& d) {
             xcb_connection_t* c = xcb_connect(d.c_str(), nullptr);
             const Reply<xcb_xkb_use_extension_reply_t> xkb(
                 xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
             xcb_xkb_latch_lock_state(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, 1, 0, 0, 0);
             const Reply<xcb_get_input_focus_reply_t> sync(
                 xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
             xcb_disconnect(c);
         }},
    };
    constexpr int kBeforeSwitch = 300;    // characters typed before the switch starts
    constexpr int kAfterLookup = 300;     // and after the lookup has followed it
    constexpr int kMaxCharacters = 20000; // in case the lookup never follows

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setLayout(c.layouts), 0);
        KeyRecorder client(display());
        ASSERT_TRUE(client.open());
        ASSERT_TRUE(client.watchLayout());
        X11Keyboard kb(display());
        ASSERT_EQ(kb.keyScan('z'), kAB01);

        std::atomic<int> typed{0};
        std::thread switcher([&] {
            while (typed.load() < kBeforeSwitch) std::this_thread::sleep_for(1ms);
            c.toGerman(display());
        });
        int count = 0;
        int sinceFollowed = -1;
        for (; count < kMaxCharacters && sinceFollowed < kAfterLookup; ++count) {
            const keys::KeyScan scan = kb.keyScan('z');
            const keys::CharEvents ev = keys::charEvents('z', scan);
            kb.send({ev.begin(), ev.size()});
            typed.store(count + 1);
            if (sinceFollowed >= 0)
                ++sinceFollowed;
            else if (scan == kAD06)
                sinceFollowed = 0;
        }
        switcher.join();
        kb.send({&keys::kShiftRelease, 1});
        SendSentinel(kb);

        const std::vector<Seen> seen = client.until(kF12, 30s);
        client.lockGroup(0); // a locked group outlives the keymap and would reach the next test
        ASSERT_TRUE(client.switchedAt()) << "the recorder saw no layout change";
        std::vector<std::uint8_t> before, after;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (!seen[i].press || seen[i].keycode == kF12) continue;
            (i < *client.switchedAt() ? before : after).push_back(seen[i].keycode);
        }
        EXPECT_EQ(before.size() + after.size(), static_cast<std::size_t>(count)) << "characters lost";
        EXPECT_EQ(std::count(before.begin(), before.end(), kAD06), 0) << "new layout before the switch";
        const auto stale = std::count(after.begin(), after.end(), kAB01);
        std::printf("[ %s ] %td characters after the switch typed with the old layout\n", c.name, stale);
        EXPECT_LE(stale, static_cast<std::ptrdiff_t>(X11Keyboard::kDefaultKeysInFlight))
            << "of " << after.size() << " characters after the switch";
    }
}

TEST_F(X11KeyboardTest, ClientSeesEachCharacterPressedAndReleased) {
    KeyRecorder client(display());
    ASSERT_TRUE(client.open());
    X11Keyboard kb(display());

    const std::vector<Typed> rows{
        {'a', kAC01, false},  {'A', kAC01, true},     {'1', kAE01, false}, {'+', kAE12, true},
        {' ', kSpace, false}, {'z', kAB01, false},    {'Z', kAB01, true},  {'~', kTilde, true},
        {'\xE4', 0, false},   {'\n', kReturn, false}, {'!', kAE01, true},
    };
    Type(kb, TextOf(rows));
    SendSentinel(kb);

    EXPECT_EQ(client.until(kF12), ExpectedEvents(rows));
    EXPECT_EQ(client.keysDown(), std::vector<int>{});
}

// Only Shift is ever pressed: a shifted digit and an AltGr character arrive
// as their bare keys.
TEST_F(X11KeyboardTest, DigitsGetNoShiftAndAltGrIsNotPressed) {
    ASSERT_EQ(setLayout("fr"), 0);
    KeyRecorder client(display());
    ASSERT_TRUE(client.open());
    X11Keyboard kb(display());
    ASSERT_TRUE(Eventually([&] { return kb.keyScan('a') == kAD01; }));

    const std::vector<Typed> rows{{'1', kAE01, false}, {'@', kAE10, false}, {'A', kAD01, true}};
    Type(kb, TextOf(rows));
    SendSentinel(kb);

    EXPECT_EQ(client.until(kF12), ExpectedEvents(rows));
    EXPECT_EQ(client.keysDown(), std::vector<int>{});
}

// The user holds a modifier on their own keyboard (a device apart from the
// XTest one we type through, whose releases cannot lift it): the backend is
// not ready until they let go, and the character typed then arrives bare.
// The locks are no reason to wait.
TEST_F(X11KeyboardTest, AModifierHeldOnAnotherKeyboardHoldsTypingBackUntilLetGo) {
    testsupport::OtherXKeyboard users(display());
    ASSERT_TRUE(users.found()) << users.why();
    KeyRecorder client(display());
    ASSERT_TRUE(client.open());
    X11Keyboard kb(display());
    EXPECT_EQ(kb.msUntilReady(), 0);

    const std::pair<const char*, std::uint8_t> held[] = {
        {"Alt", kAltL}, {"Control", kControlL}, {"Shift", kShiftL}, {"Super", kSuperL}};
    for (const auto& [name, keycode] : held) {
        users.press(keycode);
        EXPECT_GT(kb.msUntilReady(), 0) << name << " held";
        users.release(keycode);
        EXPECT_EQ(kb.msUntilReady(), 0) << name << " let go";
    }
    constexpr std::uint8_t kCapsAndNumLock = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;
    client.lockModifiers(kCapsAndNumLock, true);
    EXPECT_EQ(kb.msUntilReady(), 0) << "Caps Lock and Num Lock on";
    client.lockModifiers(kCapsAndNumLock, false);
    SendSentinel(kb);
    client.until(kF12); // what came so far
    // Keys typed on without a pause see a change only within the backend's
    // window; the user's hand comes later than that.
    std::this_thread::sleep_for(10ms);

    // Alt+i would open a menu: the i waits until Alt is let go.
    users.press(kAltL);
    std::thread letGo([&] {
        std::this_thread::sleep_for(300ms);
        users.release(kAltL);
    });
    int waits = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::int32_t ms = 0; (ms = kb.msUntilReady()) > 0 && std::chrono::steady_clock::now() < deadline; ++waits)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Type(kb, "i");
    SendSentinel(kb);
    letGo.join();
    EXPECT_GT(waits, 0);
    const std::vector<Seen> expected{{true, kAltL, 0}, {false, kAltL, XCB_MOD_MASK_1},
                                     {true, kAD08, 0}, {false, kAD08, 0},
                                     {true, kF12, 0},  {false, kF12, 0}};
    EXPECT_EQ(client.until(kF12), expected);
}

TEST_F(X11KeyboardTest, DestructionReleasesWhatIsStillDown) {
    KeyRecorder client(display());
    ASSERT_TRUE(client.open());
    {
        X11Keyboard kb(display());
        const std::array<KeyEvent, 3> half{keys::kShiftRelease, KeyEvent{keys::kShift, KeyDir::Press},
                                           KeyEvent{kAC01, KeyDir::Press}};
        kb.send(half);
    }
    // No marker from a second connection: the server need not keep the order
    // of requests from two clients. The release of Shift ends the sequence.
    const std::vector<Seen> seen = client.until(kShiftL);
    const std::vector<Seen> expected{
        {true, kShiftL, 0}, {true, kAC01, kShiftMask}, {false, kAC01, kShiftMask}, {false, kShiftL, kShiftMask}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(client.keysDown(), std::vector<int>{});
}

// Closing the connection while the server is still reading a flood must not
// drop the final releases: the server forgets what it has not read.
TEST_F(X11KeyboardTest, DestructionBehindAFloodStillReleasesEverything) {
    KeyRecorder client(display());
    ASSERT_TRUE(client.open());
    for (int round = 0; round < 5; ++round) {
        {
            X11Keyboard kb(display());
            std::vector<KeyEvent> flood;
            for (int i = 0; i < 20000; ++i) {
                flood.push_back({keys::kShift, KeyDir::Press});
                flood.push_back({kAC01, KeyDir::Press});
                flood.push_back({kAC01, KeyDir::Release});
                flood.push_back(keys::kShiftRelease);
            }
            flood.push_back({keys::kShift, KeyDir::Press});
            flood.push_back({kAC01, KeyDir::Press});
            kb.send(flood);
        }
        EXPECT_EQ(client.keysDown(), std::vector<int>{}) << "round " << round;
    }
}

TEST(X11KeyboardServer, BrokenConnectionRaisesIo) {
    std::string why;
    std::optional<testsupport::Xvfb> server = testsupport::Xvfb::Start(std::vector<std::string>{}, why);
    if (!server && !testsupport::HaveTool("Xvfb")) GTEST_SKIP() << why;
    ASSERT_TRUE(server) << why;

    X11Keyboard kb(server->display());
    const keys::KeyScan a = kb.keyScan('a');
    server->stop();

    EXPECT_EQ(kb.keyScan('a'), a); // the last known layout still answers
    const std::array<KeyEvent, 2> key{KeyEvent{kAC01, KeyDir::Press}, KeyEvent{kAC01, KeyDir::Release}};
    EXPECT_EQ(ErrorKind([&] { kb.send(key); }), KeyboardError::Kind::Io);
}

TEST(X11KeyboardServer, ServerWithoutXTest) {
    std::string why;
    std::optional<testsupport::Xvfb> server =
        testsupport::Xvfb::Start(std::vector<std::string>{"-extension", "XTEST"}, why);
    if (!server && !testsupport::HaveTool("Xvfb")) GTEST_SKIP() << why;
    ASSERT_TRUE(server) << why;

    EXPECT_EQ(ErrorKind([&] { CreateX11Keyboard(server->display()); }), KeyboardError::Kind::NoXTest);
}

TEST(X11KeyboardServer, NoServerOnTheDisplay) {
    // A display number far above what any server here uses; its socket must not exist.
    const int number = 6843;
    struct stat st {};
    if (::stat(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), &st) == 0)
        GTEST_SKIP() << "display :" << number << " is in use";

    EXPECT_EQ(ErrorKind([&] { CreateX11Keyboard(":" + std::to_string(number)); }), KeyboardError::Kind::NoDisplay);
}

} // namespace
} // namespace keyboard
