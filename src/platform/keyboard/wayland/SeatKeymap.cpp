// SPDX-License-Identifier: MIT
// A connection of its own that binds the seat's wl_keyboard only to hear its
// keymap and group; it never has a surface, so it receives no keys.
#include "platform/keyboard/wayland/SeatKeymap.h"

#include <poll.h>
#include <sys/mman.h>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "keys/Keyboard.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/log/Log.h"
#include "platform/posix/UniqueFd.h"

namespace keyboard {

// Waits on a Wayland connection until the seat's keymap is known, then takes in later changes on
// request. Control runs as a chain of callbacks: the registry binds a seat, the seat's
// capabilities give a keyboard, and the keyboard's events fill keymap, group and changed. Nothing
// runs in the background: the handlers are dispatched inside read(), which the constructor repeats
// up to its limit and follow() calls once without waiting.
struct SeatKeymap::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    XkbKeymap keymap;
    xkb_layout_index_t group = 0;
    bool changed = false;

    // Also runs when the constructor throws, so the pointers may still be null. The proxies go
    // before the display, whose disconnect frees the connection they belong to.
    ~Impl() {
        if (keyboard) {
            if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
                wl_keyboard_release(keyboard);
            else
                wl_keyboard_destroy(keyboard);
        }
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Impl*>(data);
        // The first seat announced is taken; later ones are ignored.
        if (std::strcmp(interface, wl_seat_interface.name) != 0 || self->seat) return;
        // Binding above the offered version is a protocol error, hence the minimum: an offer of 9
        // binds 5, an offer of 4 binds 4.
        self->seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
        wl_seat_add_listener(self->seat, &kSeatListener, self);
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Impl*>(data);
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard) {
            self->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard, &kKeyboardListener, self);
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    static void keymapEvent(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        // The event hands over the descriptor; owning it before the checks closes it on the early
        // returns too.
        const posix::UniqueFd owned(fd);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
        if (map == MAP_FAILED) {
            logging::Log("keyboard: cannot map the seat's keymap: %s", std::strerror(errno));
            return;
        }
        // The view points into the mapping, so compiling has to finish before munmap.
        XkbKeymap compiled = CompileKeymap(std::string_view(static_cast<const char*>(map), size));
        ::munmap(map, size);
        // A failed keymap leaves the former one and the changed flag as they were.
        if (!compiled) {
            logging::Log("keyboard: the seat's keymap does not compile");
            return;
        }
        auto* self = static_cast<Impl*>(data);
        self->keymap = std::move(compiled);
        self->changed = true;
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                          std::uint32_t group) {
        auto* self = static_cast<Impl*>(data);
        // Shift and other modifiers arrive by this event too, so an unchanged group must not count
        // as a change.
        if (self->group == group) return;
        self->group = group;
        self->changed = true;
    }
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // libwayland keeps a pointer to the listener, not a copy, so these tables are static. Entries
    // follow the protocol's event order, and unused events get empty handlers because dispatching
    // to a null one aborts.
    static constexpr wl_registry_listener kRegistryListener{&global, &globalRemove};
    static constexpr wl_seat_listener kSeatListener{&capabilities, &seatName};
    static constexpr wl_keyboard_listener kKeyboardListener{&keymapEvent, &enter,     &leave,
                                                            &key,         &modifiers, &repeatInfo};

    // Reads and dispatches what has arrived, waiting at most waitMs for it.
    void read(int waitMs) {
        if (wl_display_get_error(display) != 0) return;
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        // Sends what the handlers queued, such as the request for the keyboard; its answer could
        // not arrive otherwise.
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        // Each successful prepare_read must end in a read or a cancel; a timeout or an interrupted
        // poll takes the cancel.
        if (::poll(&p, 1, waitMs) > 0)
            wl_display_read_events(display);
        else
            wl_display_cancel_read(display);
        wl_display_dispatch_pending(display);
    }
};

SeatKeymap::SeatKeymap(const std::string& display, std::chrono::milliseconds limit) : impl_(std::make_unique<Impl>()) {
    impl_->display = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!impl_->display) {
        // Saved first, since building the message may change errno.
        const int err = errno;
        throw keys::KeyboardError(keys::KeyboardError::Kind::NoCompositor,
                                  "cannot connect to the Wayland display '" + display + "': " + std::strerror(err),
                                  err);
    }
    impl_->registry = wl_display_get_registry(impl_->display);
    wl_registry_add_listener(impl_->registry, &Impl::kRegistryListener, impl_.get());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Several passes are needed because one answer triggers the next request. A broken connection
    // or the limit ends the loop without an exception, and keymap() stays null.
    while (!impl_->keymap && wl_display_get_error(impl_->display) == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // With 500 ms left this waits up to 50, with 20 left up to 20.
        impl_->read(static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
    }
    // The starting state is read through keymap() and group(); follow() reports only what comes
    // later.
    impl_->changed = false;
}

SeatKeymap::~SeatKeymap() = default;

bool SeatKeymap::follow() {
    impl_->read(0);
    // Reading the flag clears it, so several changes between two calls give one true.
    return std::exchange(impl_->changed, false);
}

xkb_keymap* SeatKeymap::keymap() const {
    // Still owned here: fetch it again after a follow() that returned true.
    return impl_->keymap.get();
}

xkb_layout_index_t SeatKeymap::group() const {
    // Without a keymap one layout is assumed, so the answer is 0. With two layouts, group 1 stays
    // 1 and group 2 falls back to 0.
    const xkb_layout_index_t layouts = impl_->keymap ? xkb_keymap_num_layouts(impl_->keymap.get()) : 1;
    return impl_->group < layouts ? impl_->group : 0;
}

} // namespace keyboard
