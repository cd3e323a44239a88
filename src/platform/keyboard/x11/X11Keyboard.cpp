// SPDX-License-Identifier: MIT
// One xcb connection serves both halves: the lookup reads the server's XKB
// keymap and follows its change events; the injector sends XTest key events.
//
// The keymap is fetched once and then kept current by XKB events: a new
// keymap (setxkbmap, another keyboard) refetches it, a group switch only
// changes which layout's table answers.
//
// Key events are requests without replies, so the connection may run far
// ahead of the server (its socket holds thousands of characters), and a
// change is announced only once the server has worked through what came
// before it: every character looked up meanwhile would use the old table.
// So each character's keys go out with a request for XKB's state, whose
// reply proves the server has taken them, and a lookup waits only for the
// reply of the character keysInFlight places back. A switch is then missed
// by at most that many characters, while the server and we work at once
// instead of taking turns. The replies also carry the modifiers down, which
// tells whether the user holds one (see below), as exactly as the layout.
//
// Continuous typing sends keys microseconds apart; a character after a pause
// instead makes one round trip, so it sees everything the user did meanwhile.
//
// The server keeps key state per input device, and the core keyboard's
// modifiers are what every device pressed: a user's Alt held on the real
// keyboard turns our next key into Alt+key, and a release sent through XTest
// would clear it for the clients while the user still holds it, so their own
// Alt+T would then arrive as a plain T. So nothing is released for them: the
// typing waits (msUntilReady) until they let go.
#include "platform/keyboard/x11/X11Keyboard.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>
// xcb's XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include "platform/keyboard/xkb/KeyCodes.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/LayoutTables.h"
#include "platform/keyboard/xkb/Owners.h"
#include "platform/keyboard/xkb/UsersModifiers.h"
#include "platform/log/Log.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;
using Event = std::unique_ptr<xcb_generic_event_t, FreeDeleter>;

// The header every XKB event shares; xkbType tells which one it is.
struct XkbEventHeader {
    std::uint8_t responseType;
    std::uint8_t xkbType;
    std::uint16_t sequence;
    xcb_timestamp_t time;
    std::uint8_t deviceID;
};

constexpr std::uint16_t kSelectedEvents =
    XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
constexpr std::uint16_t kSelectedMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                            XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                            XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                            XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
// Only the group matters to the lookup; modifier changes (our own Shift
// included) would just fill the queue.
constexpr std::uint16_t kSelectedStateParts =
    XCB_XKB_STATE_PART_GROUP_BASE | XCB_XKB_STATE_PART_GROUP_LATCH | XCB_XKB_STATE_PART_GROUP_LOCK;
constexpr std::uint16_t kSelectedKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;

std::string DisplayLabel(const std::string& display) {
    return display.empty() ? std::string("the default X display") : "X display '" + display + "'";
}

// Longer than any gap between the characters of continuous typing.
constexpr std::chrono::milliseconds kPauseAfter{2};

} // namespace

struct X11Keyboard::Impl {
    Connection conn;
    XkbContext context;
    XkbState state;
    std::int32_t deviceId = -1;
    std::uint8_t xkbEventBase = 0;

    // X keycodes need not be evdev's: a keymap without Shift_L has no Shift.
    LayoutTables tables;
    std::bitset<256> down; // keys this connection pressed and has not released
    bool waitLogged = false;

    // Requests for XKB's state sent behind our keys and not yet answered,
    // oldest first, each with the modifiers we held when it was sent.
    struct InFlight {
        unsigned int sequence;
        std::uint32_t ours;
    };
    std::array<InFlight, kMaxKeysInFlight> inFlight{};
    std::size_t oldest = 0;
    std::size_t count = 0;
    std::size_t keysInFlight;
    std::chrono::steady_clock::time_point lastSent{};
    // The modifiers down at the newest reply, and ours among them then.
    ModifierState modifiers;
    std::uint32_t oursThen = 0;
    // Whether a catch-up was made that no lookup has used yet.
    bool synced = false;
    bool keymapChanged = false;
    bool stateChanged = false;

    Impl(const std::string& display, std::size_t keysInFlight);

    bool loadKeymap();
    void selectLayout();
    void catchUp();
    void readEvents(bool fromSocket);
    void askState();
    bool takeState(bool wait);
    std::uint32_t oursNow();
    std::uint32_t usersModifiers();
    std::string modifierNames(std::uint32_t mask) const;
    void handleXkbEvent(const xcb_generic_event_t& ev);
    void fake(std::uint8_t type, keys::Key keycode);
    void releaseAll() noexcept;
};

X11Keyboard::Impl::Impl(const std::string& display, std::size_t keys)
    : keysInFlight(std::clamp<std::size_t>(keys, 1, kMaxKeysInFlight)) {
    conn.reset(xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr));
    if (const int err = xcb_connection_has_error(conn.get()); err != 0)
        throw KeyboardError(KeyboardError::Kind::NoDisplay,
                            "cannot connect to " + DisplayLabel(display) + " (xcb error " + std::to_string(err) + ")");

    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn.get(), &xcb_test_id);
    if (xtest == nullptr || !xtest->present)
        throw KeyboardError(KeyboardError::Kind::NoXTest, DisplayLabel(display) + " lacks the XTEST extension");

    if (!xkb_x11_setup_xkb_extension(conn.get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEventBase, nullptr))
        throw KeyboardError(KeyboardError::Kind::NoKeymap, DisplayLabel(display) + " lacks a usable XKB extension");

    deviceId = xkb_x11_get_core_keyboard_device_id(conn.get());
    if (deviceId < 0)
        throw KeyboardError(KeyboardError::Kind::NoKeymap, DisplayLabel(display) + " reports no core keyboard");

    // The keymap comes whole from the server.
    context = SelfContainedContext();
    if (!context) throw KeyboardError(KeyboardError::Kind::NoKeymap, "cannot create an XKB context");

    // Select before fetching, so a change between the two is not missed.
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = kSelectedKeyboardDetails;
    details.newKeyboardDetails = kSelectedKeyboardDetails;
    details.affectState = kSelectedStateParts;
    details.stateDetails = kSelectedStateParts;
    const xcb_void_cookie_t cookie =
        xcb_xkb_select_events_aux_checked(conn.get(), static_cast<xcb_xkb_device_spec_t>(deviceId), kSelectedEvents, 0,
                                          0, kSelectedMapParts, kSelectedMapParts, &details);
    if (const Event error{reinterpret_cast<xcb_generic_event_t*>(xcb_request_check(conn.get(), cookie))})
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "cannot follow keymap changes on " + DisplayLabel(display));

    if (!loadKeymap())
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "cannot read the keymap of " + DisplayLabel(display));
}

// Keeps the previous keymap when the new one cannot be read, so typing goes
// on with the last known layout; the next change event tries again.
bool X11Keyboard::Impl::loadKeymap() {
    XkbKeymap km(xkb_x11_keymap_new_from_device(context.get(), conn.get(), deviceId, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!km) return false;
    XkbState st(xkb_x11_state_new_from_device(km.get(), conn.get(), deviceId));
    if (!st) return false;

    state = std::move(st);
    tables.useKeymap(km.get());
    selectLayout();
    return true;
}

void X11Keyboard::Impl::selectLayout() {
    tables.useLayout(xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE));
}

void X11Keyboard::Impl::handleXkbEvent(const xcb_generic_event_t& ev) {
    XkbEventHeader head{};
    std::memcpy(&head, &ev, sizeof head);
    if (head.deviceID != static_cast<std::uint8_t>(deviceId)) return;

    switch (head.xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
    case XCB_XKB_MAP_NOTIFY: keymapChanged = true; break;
    case XCB_XKB_STATE_NOTIFY: {
        xcb_xkb_state_notify_event_t sn{};
        std::memcpy(&sn, &ev, sizeof sn);
        xkb_state_update_mask(state.get(), sn.baseMods, sn.latchedMods, sn.lockedMods,
                              static_cast<xkb_layout_index_t>(sn.baseGroup),
                              static_cast<xkb_layout_index_t>(sn.latchedGroup), sn.lockedGroup);
        stateChanged = true;
        break;
    }
    default: break;
    }
}

// Errors of the unchecked XTest requests also arrive here; there is no caller
// left to tell, and the next send notices a broken connection.
void X11Keyboard::Impl::readEvents(bool fromSocket) {
    while (const Event ev{fromSocket ? xcb_poll_for_event(conn.get()) : xcb_poll_for_queued_event(conn.get())}) {
        if ((ev->response_type & 0x7F) == xkbEventBase) handleXkbEvent(*ev);
    }
}

std::uint32_t X11Keyboard::Impl::oursNow() {
    const keys::Key shift = tables.table().shiftKey();
    return shift != 0 && down.test(shift) ? XCB_MOD_MASK_SHIFT : 0;
}

void X11Keyboard::Impl::askState() {
    if (count == keysInFlight) takeState(true);
    const xcb_xkb_get_state_cookie_t cookie =
        xcb_xkb_get_state(conn.get(), static_cast<xcb_xkb_device_spec_t>(deviceId));
    inFlight[(oldest + count) % inFlight.size()] = {cookie.sequence, oursNow()};
    ++count;
}

// The reply comes after every event the server sent before it. On a broken
// connection there is none: the last known layout answers, an empty state
// holds nothing back, and the next send reports the connection.
bool X11Keyboard::Impl::takeState(bool wait) {
    const InFlight next = inFlight[oldest];
    void* raw = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (wait) {
        raw = xcb_wait_for_reply(conn.get(), next.sequence, &error);
    } else if (xcb_poll_for_reply(conn.get(), next.sequence, &raw, &error) == 0) {
        return false;
    }
    std::free(error);
    const std::unique_ptr<xcb_xkb_get_state_reply_t, FreeDeleter> st(static_cast<xcb_xkb_get_state_reply_t*>(raw));
    modifiers = st ? ModifierState{st->baseMods, st->latchedMods, st->lockedMods} : ModifierState{};
    oursThen = next.ours;
    oldest = (oldest + 1) % inFlight.size();
    --count;
    return true;
}

void X11Keyboard::Impl::catchUp() {
    readEvents(true);
    while (count > 0 && takeState(false)) {
    }
    if (std::chrono::steady_clock::now() - lastSent > kPauseAfter) {
        askState();
        while (count > 0) takeState(true);
    } else {
        while (count >= keysInFlight) takeState(true);
    }
    readEvents(false);
    synced = true;

    // A burst of changes (setxkbmap sends several) costs one refetch.
    const bool reload = std::exchange(keymapChanged, false);
    if (std::exchange(stateChanged, false) || reload) {
        if (!reload || !loadKeymap()) selectLayout();
    }
}

void X11Keyboard::Impl::fake(std::uint8_t type, keys::Key keycode) {
    xcb_test_fake_input(conn.get(), type, static_cast<std::uint8_t>(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

void X11Keyboard::Impl::releaseAll() noexcept {
    if (!conn || xcb_connection_has_error(conn.get())) return;
    if (const keys::Key shift = tables.table().shiftKey(); shift != 0) down.set(shift);
    for (std::size_t kc = 0; kc < down.size(); ++kc)
        if (down.test(kc)) fake(XCB_KEY_RELEASE, static_cast<keys::Key>(kc));
    down.reset();
    // A server that is behind drops what it has not read when the connection
    // closes; a request answered in order proves it has taken the releases.
    std::free(xcb_get_input_focus_reply(conn.get(), xcb_get_input_focus(conn.get()), nullptr));
}

std::uint32_t X11Keyboard::Impl::usersModifiers() {
    catchUp();
    return UsersModifiers(modifiers, oursThen);
}

std::string X11Keyboard::Impl::modifierNames(std::uint32_t mask) const {
    static constexpr const char* kNames[] = {"Shift", "Lock", "Control", "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};
    std::string names;
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if ((mask & (1u << i)) != 0) {
            if (!names.empty()) names += '+';
            names += kNames[i];
        }
    return names;
}

X11Keyboard::X11Keyboard(const std::string& display, std::size_t keysInFlight)
    : impl_(std::make_unique<Impl>(display, keysInFlight)) {}

X11Keyboard::~X11Keyboard() {
    impl_->releaseAll();
}

keys::KeyScan X11Keyboard::keyScan(unsigned char ch) {
    // The look at the user's modifiers has just caught up.
    if (!impl_->synced) impl_->catchUp();
    impl_->synced = false;
    return impl_->tables[ch];
}

void X11Keyboard::send(std::span<const keys::KeyEvent> events) {
    Impl& d = *impl_;
    if (const int err = xcb_connection_has_error(d.conn.get()); err != 0)
        throw KeyboardError(KeyboardError::Kind::Io,
                            "the X connection is broken (xcb error " + std::to_string(err) + ")");

    for (const keys::KeyEvent& e : events) {
        const bool press = e.dir == keys::KeyDir::Press;
        keys::Key kc = e.key;
        if (kc == keys::kShift) {
            kc = d.tables.shiftFor(e.dir);
            d.tables.shiftWent(e.dir, kc);
        }
        // X has no keycodes below 8; the server would answer with an error.
        if (kc < kMinKeyCode || kc > kMaxKeyCode) continue;
        d.fake(press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kc);
        d.down.set(kc, press);
    }
    d.askState();
    d.lastSent = std::chrono::steady_clock::now();

    errno = 0;
    const int flushed = xcb_flush(d.conn.get());
    const int osError = errno;
    if (flushed <= 0 || xcb_connection_has_error(d.conn.get()) != 0)
        throw KeyboardError(KeyboardError::Kind::Io, "sending key events to the X server failed", osError);
}

std::int32_t X11Keyboard::msUntilReady() const {
    Impl& d = *impl_;
    const std::uint32_t held = d.usersModifiers();
    if (held == 0) {
        d.waitLogged = false;
        return 0;
    }
    if (!d.waitLogged)
        logging::Log("typing waits until the user lets go of %s, which would combine with the typed keys",
                     d.modifierNames(held).c_str());
    d.waitLogged = true;
    return kHeldRecheckMs;
}

std::unique_ptr<keys::Keyboard> CreateX11Keyboard(const std::string& display) {
    return std::make_unique<X11Keyboard>(display);
}

} // namespace keyboard
