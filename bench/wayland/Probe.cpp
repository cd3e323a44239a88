// SPDX-License-Identifier: MIT
#include "wayland/Probe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace bench::wayland {

// A Wayland client that opens one small window and records the character and read time of key
// presses. The constructor works on the calling thread: it binds the globals, creates the window
// and handles events until a buffer is attached. Only then does the worker thread take over the
// connection; from there loop() reads and dispatches, and the listeners run on that thread.
// keymap() and modifiers() maintain the state by which key() turns codes into characters. Teardown
// joins the worker first, because it uses the same objects without a lock.
struct Probe::Callbacks {
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Probe*>(data);
        const std::string_view iface = interface;
        // Only the first global of each kind is bound; a second seat, for instance, is ignored
        // because the pointer is already set.
        if (iface == wl_compositor_interface.name && !self->compositor_)
            self->compositor_ =
                static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        else if (iface == wl_shm_interface.name && !self->shm_)
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        else if (iface == wl_seat_interface.name && !self->seat_ && version >= 5)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
        else if (iface == xdg_wm_base_interface.name && !self->wmBase_)
            self->wmBase_ = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static void ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }

    static void surfaceConfigure(void* data, xdg_surface* surface, std::uint32_t serial) {
        auto* self = static_cast<Probe*>(data);
        // The configure must be acknowledged before the commit that answers it, and no buffer may
        // be attached before the first configure. The buffer is made once and attached again on
        // later configures; its existence is what the constructor waits for.
        xdg_surface_ack_configure(surface, serial);
        if (!self->buffer_) self->buffer_ = self->whiteBuffer(64, 64);
        wl_surface_attach(self->surface_, self->buffer_, 0, 0);
        wl_surface_commit(self->surface_);
    }
    static void toplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
    static void toplevelClose(void*, xdg_toplevel*) {}

    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Probe*>(data);
        const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        // Capabilities can be announced repeatedly, so the keyboard is created or released only
        // when its presence has changed.
        if (has && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &Callbacks::kKeyboardListener, self);
        } else if (!has && self->keyboard_) {
            wl_keyboard_release(self->keyboard_);
            self->keyboard_ = nullptr;
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<Probe*>(data);
        // Closes the descriptor on every way out, including an unknown format; the mapping below
        // does not depend on it staying open.
        const posix::UniqueFd owned(fd);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return;
        if (!self->context_) self->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* keymap = xkb_keymap_new_from_string(self->context_, static_cast<const char*>(map),
                                                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ::munmap(map, size);
        // A keymap that does not compile leaves the previous keymap and state in use.
        if (!keymap) return;
        // On the first keymap both pointers are still null, which the unref functions accept. The
        // new state starts without modifiers until the next modifiers event.
        xkb_state_unref(self->state_);
        xkb_keymap_unref(self->keymap_);
        self->keymap_ = keymap;
        self->state_ = xkb_state_new(keymap);
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
        auto* self = static_cast<Probe*>(data);
        // Releases carry no text, and before the first keymap there is nothing to decode with.
        if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !self->state_) return;
        // XKB key codes are the evdev codes plus 8: KEY_A is 30 on the wire and 38 here. Keys
        // without a character, such as Shift, give 0 and are not recorded.
        const std::uint32_t ch = xkb_state_key_get_utf32(self->state_, key + 8);
        // The stamp is the one loop() took before reading, so presses read in one batch share it
        // and the decoding time is not counted.
        if (ch != 0) self->arrivals_.add(ch < 0x80 ? static_cast<char>(ch) : '?', self->now_);
    }
    static void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                          std::uint32_t locked, std::uint32_t group) {
        auto* self = static_cast<Probe*>(data);
        // The compositor's masks are the only source of modifier state; key() does not feed
        // presses into it, so without this update capitals would decode as small letters.
        if (self->state_) xkb_state_update_mask(self->state_, depressed, latched, locked, 0, 0, group);
    }
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static constexpr wl_registry_listener kRegistryListener{&global, &globalRemove};
    static constexpr xdg_wm_base_listener kWmBaseListener{&ping};
    static constexpr xdg_surface_listener kXdgSurfaceListener{&surfaceConfigure};
    static constexpr xdg_toplevel_listener kToplevelListener{&toplevelConfigure, &toplevelClose};
    static constexpr wl_seat_listener kSeatListener{&capabilities, &seatName};
    static constexpr wl_keyboard_listener kKeyboardListener{&keymap, &enter, &leave, &key, &modifiers, &repeatInfo};
};

Probe::Probe(const std::string& socket, std::string appId) : appId_(std::move(appId)) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_) Fail("the probe cannot connect to " + socket);
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &Callbacks::kRegistryListener, this);
    // The registry announces its globals in answer to this round trip; the check below would find
    // nothing without it.
    wl_display_roundtrip(display_);
    if (!compositor_ || !shm_ || !seat_ || !wmBase_) Fail("the compositor lacks a global the probe needs");
    xdg_wm_base_add_listener(wmBase_, &Callbacks::kWmBaseListener, this);
    wl_seat_add_listener(seat_, &Callbacks::kSeatListener, this);

    surface_ = wl_compositor_create_surface(compositor_);
    xdgSurface_ = xdg_wm_base_get_xdg_surface(wmBase_, surface_);
    xdg_surface_add_listener(xdgSurface_, &Callbacks::kXdgSurfaceListener, this);
    toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
    xdg_toplevel_add_listener(toplevel_, &Callbacks::kToplevelListener, this);
    xdg_toplevel_set_title(toplevel_, appId_.c_str());
    xdg_toplevel_set_app_id(toplevel_, appId_.c_str());
    // A commit without a buffer asks for the first configure, which surfaceConfigure() answers
    // with the buffer.
    wl_surface_commit(surface_);
    // Bounded, so a compositor that never configures the window ends in an error after 50 round
    // trips, not in a hang.
    for (int i = 0; i < 50 && !buffer_; ++i)
        if (wl_display_roundtrip(display_) < 0) break;
    if (!buffer_) Fail("the probe's window was not configured");
    // Started last, since from here on the worker reads and dispatches on this connection.
    worker_.start([this](int stop) { loop(stop); });
}
Probe::~Probe() {
    worker_.join();
    if (keyboard_) wl_keyboard_release(keyboard_);
    if (buffer_) wl_buffer_destroy(buffer_);
    // The protocol wants the role object gone before its xdg_surface, and that before the
    // wl_surface.
    if (toplevel_) xdg_toplevel_destroy(toplevel_);
    if (xdgSurface_) xdg_surface_destroy(xdgSurface_);
    if (surface_) wl_surface_destroy(surface_);
    if (wmBase_) xdg_wm_base_destroy(wmBase_);
    if (seat_) wl_seat_release(seat_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    if (registry_) wl_registry_destroy(registry_);
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
    // The destroy requests are only buffered so far; disconnecting does not send them.
    wl_display_flush(display_);
    wl_display_disconnect(display_);
}

void Probe::loop(int stop) {
    wl_display* d = display_;
    // prepare_read succeeds only once the queue is empty, hence the dispatching before it. After
    // it has succeeded, each path must either read or cancel, or a later read on this connection
    // could block.
    for (;;) {
        while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
        wl_display_flush(d);
        pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {stop, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        // Taken right after waking and before reading, so it is the stamp of everything this pass
        // dispatches.
        now_ = Clock::now();
        if (r < 0 || fds[1].revents || !(fds[0].revents & POLLIN)) {
            wl_display_cancel_read(d);
            if (r < 0 && errno == EINTR) continue;
            // The socket woke the poll without readable data, which means an error or a hang-up. A
            // stop request also ends the loop but does not mark the connection as broken.
            if (r > 0 && !fds[1].revents) broken_.store(true, std::memory_order_release);
            return;
        }
        // The exchange clears the request, so one stall happens once. Events stay in the socket
        // meanwhile, and the stop descriptor is not looked at, so joining the worker can take
        // until the stall is over.
        if (const Clock::time_point until = stallUntil_.exchange(Clock::time_point{}); now_ < until) {
            wl_display_cancel_read(d);
            std::this_thread::sleep_until(until);
            continue;
        }
        if (wl_display_read_events(d) < 0) {
            broken_.store(true, std::memory_order_release);
            return;
        }
        wl_display_dispatch_pending(d);
    }
}

wl_buffer* Probe::whiteBuffer(int width, int height) {
    const int stride = width * 4;
    // Four bytes a pixel: 64 by 64 gives a stride of 256 and 16,384 bytes.
    const auto size = static_cast<std::size_t>(stride * height);
    const posix::UniqueFd fd(::memfd_create("quilbe-bench-probe", MFD_CLOEXEC));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) Fail("probe buffer");
    void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (pixels == MAP_FAILED) Fail("probe buffer");
    std::memset(pixels, 0xFF, size);
    ::munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd.get(), static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and the compositor has its own copy of the
    // descriptor, so both can go here.
    wl_shm_pool_destroy(pool);
    return buffer;
}

} // namespace bench::wayland
