// SPDX-License-Identifier: MIT
#include "wayland/Bare.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix/UniqueFd.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland/Compositor.h"

namespace bench::wayland {

// Types single keys into a Wayland compositor as a client of its own and bounds how many of them
// are unanswered. The constructor connects, binds the seat and the virtual keyboard manager and
// hands over a keymap, failing if a step does not succeed. After that pair() sends a press, a
// release and a sync request whose callback goes into inFlight_, and the listener here takes it
// out when the answer is dispatched. The size of inFlight_ is thus the number of unconfirmed
// pairs, which await() and drain() wait on. The listeners get the object's address, so it must
// stay put while connected.
struct BareKeyboard::Callbacks {
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<BareKeyboard*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !self->manager_)
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static void done(void* data, wl_callback* callback, std::uint32_t) {
        auto& inFlight = static_cast<BareKeyboard*>(data)->inFlight_;
        // pair() stores the callback before anything can dispatch its answer, so the search finds
        // it; erasing end() would be undefined.
        inFlight.erase(std::find(inFlight.begin(), inFlight.end(), callback));
        wl_callback_destroy(callback);
    }
    static constexpr wl_registry_listener kRegistryListener{&global, &globalRemove};
    static constexpr wl_callback_listener kDone{&done};
};

namespace {

// The US layout as text, with the NUL the compositor expects within the size.
std::string UsKeymap() {
    const std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                             &xkb_context_unref);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    const std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    if (!keymap) Fail("the bare keyboard: no US keymap");
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string withNul(text, std::strlen(text) + 1);
    // The text was allocated for the caller, and withNul already holds a copy.
    std::free(text);
    return withNul;
}

} // namespace

BareKeyboard::BareKeyboard(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_) Fail("the bare keyboard cannot connect to " + socket);
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &Callbacks::kRegistryListener, this);
    // Delivers the announced globals, so seat_ and manager_ are set before they are checked.
    wl_display_roundtrip(display_);
    if (!seat_ || !manager_) Fail("the bare keyboard: no seat or no virtual keyboard");
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    const std::string keymap = UsKeymap();
    const posix::UniqueFd fd(::memfd_create("quilbe-bench-keymap", MFD_CLOEXEC));
    // A short write counts as a failure too, since the size announced below must match the file.
    if (!fd || ::write(fd.get(), keymap.data(), keymap.size()) != static_cast<ssize_t>(keymap.size()))
        Fail("the bare keyboard: cannot write its keymap");
    // libwayland duplicates the descriptor when it queues the request, so fd may close at the end
    // of the constructor.
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                   static_cast<std::uint32_t>(keymap.size()));
    // The seat takes a keyboard whose modifiers change (a request that
    // changes nothing is not passed on).
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 1, 0, 0, 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    // A protocol error surfaces here, not at the first key.
    if (wl_display_roundtrip(display_) < 0) Fail("the bare keyboard: the compositor refused its keymap");
}

BareKeyboard::~BareKeyboard() {
    // Lets answers still due arrive; their callbacks leave inFlight_ and are destroyed there, so
    // the loop below destroys only those left over.
    wl_display_roundtrip(display_);
    for (wl_callback* callback : inFlight_) wl_callback_destroy(callback);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    // Disconnecting does not send queued requests, so the destroy requests go out here.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

void BareKeyboard::roundTrip() {
    if (wl_display_roundtrip(display_) < 0) Fail("the bare round trip failed");
}

// Blocks until at most `most` pairs are unanswered; one dispatch may complete several.
void BareKeyboard::await(std::size_t most) {
    while (inFlight_.size() > most)
        if (wl_display_dispatch(display_) < 0) Fail("the bare keyboard lost the compositor");
}

// Never waits for data: reading can be prepared only once the queue is empty, and a prepared read
// must then be either carried out or cancelled.
void BareKeyboard::readPending() {
    while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
        wl_display_read_events(display_);
    else
        wl_display_cancel_read(display_);
    // Reading only queues the events; their listeners run here.
    wl_display_dispatch_pending(display_);
}

// The window counts this pair too: 1 waits for every earlier answer, 8 lets seven stay open. It
// must be at least 1, as 0 would wrap around in the subtraction.
void BareKeyboard::pair(std::uint32_t evdevCode, std::size_t window) {
    await(window - 1);
    // With a wide window the answers are read as they come, as the backend
    // does before each lookup: a client that reads nothing is disconnected.
    if (inFlight_.size() >= kReadAbove) readPending();
    const auto now = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    zwp_virtual_keyboard_v1_key(keyboard_, now, evdevCode, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, now, evdevCode, WL_KEYBOARD_KEY_STATE_RELEASED);
    // Requests are handled in order, so this answer means the compositor has processed both key
    // events.
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &Callbacks::kDone, this);
    inFlight_.push_back(callback);
    // wl_display_flush: a full socket is waited out, as the backend does.
    while (wl_display_flush(display_) < 0) {
        // EAGAIN means the socket is full: wait up to two seconds for room, then flush the rest.
        if (errno != EAGAIN) Fail("the bare keyboard cannot send");
        pollfd p{wl_display_get_fd(display_), POLLOUT, 0};
        ::poll(&p, 1, 2000);
    }
}

void BareKeyboard::drain() {
    await(0);
}

} // namespace bench::wayland
