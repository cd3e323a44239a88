// SPDX-License-Identifier: MIT
#include "x11/Display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xkbcommon/xkbcommon-x11.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

// Provides a virtual X server and a client window that checks the key presses reaching it. A
// counter connects to a display and reads its keymap; after it has the focus and an expected text,
// repeated drains translate each press and compare it with the next expected character, storing
// the local and the server's time for it. The same event stream yields the first window another
// client maps. A separate check refuses a device path that is unfit to bind a pseudo-terminal
// onto.
Xvfb StartXvfb(const std::string& log) {
    testsupport::XvfbOptions options;
    options.screen = "1024x768x24";
    options.log = log;
    options.normalPriority = true;
    std::string why;
    std::optional<Xvfb> xvfb = Xvfb::Start({}, why, options);
    if (!xvfb) Fail(why);
    return std::move(*xvfb);
}

Counter::Counter(const std::string& display) {
    int screenNumber = 0;
    conn_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_)) Fail("cannot connect to " + display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The iterator starts at screen 0, so it takes as many steps as the screen number the display
    // string selected.
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    root_ = it.data->root;

    window_ = xcb_generate_id(conn_);
    // The values must stand in the order of their mask bits, the background pixel before the event
    // mask.
    const std::uint32_t values[] = {it.data->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, window_);
    // Makes the server report windows mapped directly under the root, which is where handle learns
    // of other clients' windows.
    const std::uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &rootMask);
    xcb_flush(conn_);

    context_ = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    if (!context_ ||
        !xkb_x11_setup_xkb_extension(conn_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        Fail("no XKB on " + display);
    keymap_ = xkb_x11_keymap_new_from_device(context_, conn_, xkb_x11_get_core_keyboard_device_id(conn_),
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap_) Fail("cannot read the keymap of " + display);
}

Counter::~Counter() {
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
    xcb_disconnect(conn_);
}

// Setting the focus has no reply of its own, so the query sent after it shows whether it took
// effect. The server refuses the focus to a window that is not yet viewable, and the result is
// then false.
bool Counter::takeFocus() {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr), &std::free);
    return reply && reply->focus == window_;
}

// Sizes both time arrays to one slot per expected character, so handle can store by index. Call it
// before the typing starts: presses beyond the expected text count as strays.
void Counter::expect(std::string text) {
    expected_ = std::move(text);
    received_ = 0;
    mismatches_ = 0;
    stray_ = 0;
    times_.assign(expected_.size(), {});
    serverTimes_.assign(expected_.size(), 0);
}

void Counter::drain() {
    if (xcb_connection_has_error(conn_)) Fail("the X connection broke");
    // One stamp serves every event found in this call, so the times are as fine as the calls are
    // frequent.
    const Clock::time_point now = Clock::now();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        handle(*ev, now);
        std::free(ev);
    }
}

void Counter::handle(const xcb_generic_event_t& ev, Clock::time_point now) {
    // The top bit marks events sent by another client; masking it off lets them match the same
    // cases.
    switch (ev.response_type & 0x7F) {
    case XCB_KEY_PRESS: {
        const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(ev);
        // Shift alone selects the level; other modifiers in the state are ignored.
        const xkb_level_index_t level = (key.state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, key.detail, 0, level, &syms) < 1) break;
        const std::uint32_t ch = xkb_keysym_to_utf32(syms[0]);
        if (ch == 0) break; // a modifier key
        if (received_ >= expected_.size()) {
            ++stray_;
            break;
        }
        // A wrong character still uses up its place. If "abc" is expected and the b is lost, the c
        // is compared with b: one mismatch, two received.
        if (ch != static_cast<unsigned char>(expected_[received_])) ++mismatches_;
        serverTimes_[received_] = key.time;
        times_[received_++] = now;
        break;
    }
    case XCB_MAP_NOTIFY: {
        const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(ev);
        if (map.window != window_ && !map.override_redirect && !mapped_) mapped_.emplace(map.window, now);
        break;
    }
    default: break;
    }
}

// The link text names the mount namespace, so text equal to the outer one means the process never
// left it. An unset variable fails too.
void CheckDevice(const std::string& device) {
    char mine[64] = {};
    const char* outer = std::getenv("QUILBE_BENCH_OUTER_MNT");
    if (::readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) < 0 || outer == nullptr || std::strcmp(mine, outer) == 0)
        Fail("not in a private mount namespace: run this through bench/in-namespace.sh (scripts/bench does)");
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a regular
    // file.
    if (::lstat(device.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail(device + " must be an empty regular file to bind the pseudo-terminal onto");
}

} // namespace bench::x11
