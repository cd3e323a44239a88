// SPDX-License-Identifier: MIT
// The wire of the Wayland backend: one connection of our own beside the
// window's, the seat's wl_keyboard for its keymap and layout, and the virtual
// keyboard that VirtualKeyboard drives.
//
// Events of the connection (a new keymap, a layout switch) are read without
// blocking before each lookup, so a lookup costs no round trip while nothing
// changes. Each character's requests go out in one flush, with a sync whose
// answer shows the compositor has taken them.
//
// Paced by those answers, with a window of characters in flight. The
// compositor passes keys on to the focused client at once and drops a client
// whose socket is full; a socket holds a few hundred writes however small
// they are, and the compositor writes to a client once per pass over what it
// read from us. One key in flight makes that one write per key: a client that
// pauses for a few milliseconds is dropped. A few keys in flight are taken in
// one pass and reach the client in one write. Waiting for the answer a few
// keys back, not for all of them every few keys, keeps bursts no bigger than
// the window.
#include "platform/keyboard/wayland/WaylandKeyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

#include "platform/keyboard/wayland/VirtualKeyboard.h"
#include "platform/keyboard/xkb/KeyboardConfig.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/log/Log.h"
#include "platform/posix/UniqueFd.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

// How long a flush may wait for room in the socket, or for the compositor to
// take earlier keys, before the compositor counts as stuck.
constexpr int kFlushWaitMs = 2000;
// Time clients are given to take a new keyboard's keymap before its first key.
constexpr std::chrono::milliseconds kSettleTime{100};

std::string DisplayLabel(const std::string& display) {
    return display.empty() ? std::string("the Wayland display") : "Wayland display '" + display + "'";
}

struct DisplayDeleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
using Display = std::unique_ptr<wl_display, DisplayDeleter>;

Display Connect(const std::string& display) {
    Display d(wl_display_connect(display.empty() ? nullptr : display.c_str()));
    if (!d) {
        const int err = errno;
        throw KeyboardError(KeyboardError::Kind::NoCompositor,
                            "cannot connect to " + DisplayLabel(display) + ": " + std::strerror(err), err);
    }
    return d;
}

// The globals a client needs from the registry.
struct Globals {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    bool bindSeat = true;

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* g = static_cast<Globals*>(data);
        if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !g->manager) {
            g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat && g->bindSeat) {
            // Version 5 has everything used here (wl_keyboard.release came with 3).
            g->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
        }
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kListener{&global, &globalRemove};
};

// The system's layout, for a seat whose keymap is none to type with: the
// XKB_DEFAULT_* variables when they name a layout, else the configuration
// files below /etc. Says which.
std::optional<CompiledKeymap> SystemKeymap(std::string& source) {
    std::optional<KeyboardConfig> config = EnvironmentKeyboardConfig();
    source = config ? "XKB_DEFAULT_LAYOUT" : "the system's configuration";
    if (!config) config = ReadKeyboardConfig();
    source += " (" + config->layout + (config->variant.empty() ? "" : " " + config->variant) + ")";
    const XkbKeymap keymap = CompileKeymap(*config);
    if (!keymap) return std::nullopt;
    // Uploaded as the text of its rendering, which is what the seat echoes.
    return CompileForUpload(KeymapAsText(keymap.get()));
}

std::uint32_t NowMs() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

struct WaylandKeyboard::Impl final : VirtualKeyboardRequests {
    std::string label;
    Display display;
    wl_registry* registry = nullptr;
    Globals globals;
    wl_keyboard* seatKeyboard = nullptr;
    zwp_virtual_keyboard_v1* virtualKeyboard = nullptr;
    std::optional<std::string> announcedKeymap; // the seat's latest, not yet followed
    std::optional<xkb_layout_index_t> announcedGroup;
    std::optional<VirtualKeyboard> logic;
    std::chrono::steady_clock::time_point readyAt{};
    std::size_t window;                // characters that may be sent and not yet taken
    std::deque<wl_callback*> inFlight; // a sync per flush not yet answered, oldest first

    Impl(const std::string& name, std::uint32_t keysInFlight)
        : label(DisplayLabel(name)), display(Connect(name)), window(keysInFlight) {}
    // Apart from the constructor, so that a failure half-way is cleaned up by
    // the destructor.
    void init();
    ~Impl() override;

    [[noreturn]] void gone(const std::string& what, int err) const {
        throw KeyboardError(KeyboardError::Kind::Io, what + " (" + label + "): " + std::strerror(err), err);
    }
    void roundtrip(const char* what) {
        if (wl_display_roundtrip(display.get()) < 0) gone(what, wl_display_get_error(display.get()));
    }
    void readPending();
    void follow();
    // Flushes; true when the socket was full on the way.
    bool send();
    // Waits, bounded, until at most `most` flushes are unanswered.
    void awaitTaken(std::size_t most);
    static void taken(void* data, wl_callback* callback, std::uint32_t);
    static constexpr wl_callback_listener kTakenListener{&taken};

    // VirtualKeyboardRequests
    void keymap(std::string_view text) override;
    void key(std::uint32_t evdevCode, bool press) override {
        zwp_virtual_keyboard_v1_key(virtualKeyboard, NowMs(), evdevCode,
                                    press ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t group) override {
        zwp_virtual_keyboard_v1_modifiers(virtualKeyboard, depressed, latched, locked, group);
    }
    void flush() override;

    // wl_seat and wl_keyboard events
    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps);
    static void seatName(void*, wl_seat*, const char*) {}
    static void keymapEvent(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size);
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void keyEvent(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void modifiersEvent(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                               std::uint32_t group) {
        static_cast<Impl*>(data)->announcedGroup = group;
    }
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static constexpr wl_seat_listener kSeatListener{&capabilities, &seatName};
    static constexpr wl_keyboard_listener kKeyboardListener{&keymapEvent, &enter,          &leave,
                                                            &keyEvent,    &modifiersEvent, &repeatInfo};
};

void WaylandKeyboard::Impl::init() {
    registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(registry, &Globals::kListener, &globals);
    roundtrip("reading the compositor's globals");
    if (!globals.manager)
        throw KeyboardError(KeyboardError::Kind::NoVirtualKeyboard, label + " offers no virtual keyboard");
    if (!globals.seat) throw KeyboardError(KeyboardError::Kind::NoVirtualKeyboard, label + " has no seat");

    // The seat's capabilities; where it already has a keyboard, its keymap.
    wl_seat_add_listener(globals.seat, &kSeatListener, this);
    roundtrip("reading the seat");
    roundtrip("reading the seat's keymap");
    const std::optional<std::string> seatKeymap = std::exchange(announcedKeymap, std::nullopt);
    // Created before the first character, so that the first key is not taken
    // as part of the client's switch to this keyboard. A seat whose keyboard
    // went (or that had none) makes the new one its own and announces the
    // layout it gave it.
    virtualKeyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
    roundtrip("creating the virtual keyboard");
    roundtrip("reading the new keyboard's keymap");
    const std::optional<std::string> newKeyboardKeymap = std::exchange(announcedKeymap, std::nullopt);

    // The last keyboard used may be another program's virtual one, whose
    // keymap holds only the few keys it needed.
    std::string system;
    StartKeymap start = ChooseStartKeymap(seatKeymap, newKeyboardKeymap, [&system] { return SystemKeymap(system); });
    if (start.source != StartKeymap::Source::Seat) {
        logging::Log("keyboard: the seat of %s has %s; using %s", label.c_str(),
                     seatKeymap ? "a keymap that cannot type digits and letters" : "no keymap",
                     start.source == StartKeymap::Source::NewKeyboard ? "the layout it gives a new keyboard"
                                                                      : ("the layout of " + system).c_str());
    }
    std::optional<CompiledKeymap>& compiled = start.keymap;
    if (!compiled) throw KeyboardError(KeyboardError::Kind::NoKeymap, "no keymap for " + label);

    logic.emplace(*this, std::move(*compiled), announcedGroup.value_or(0));
    announcedGroup.reset();
    roundtrip("uploading the keymap");
    // Our own keymap, echoed by the seat now that the keyboard is its own.
    announcedKeymap.reset();
    readyAt = std::chrono::steady_clock::now() + kSettleTime;
}

WaylandKeyboard::Impl::~Impl() {
    if (logic && wl_display_get_error(display.get()) == 0) {
        logic->releaseAll();
        logic.reset();
        // A compositor that is behind would drop what it has not read when the
        // connection closes; the round trip proves it has taken the releases.
        wl_display_roundtrip(display.get());
    }
    logic.reset();
    for (wl_callback* callback : inFlight) wl_callback_destroy(callback);
    inFlight.clear();
    if (virtualKeyboard) zwp_virtual_keyboard_v1_destroy(virtualKeyboard);
    if (seatKeyboard) {
        if (wl_keyboard_get_version(seatKeyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
            wl_keyboard_release(seatKeyboard);
        else
            wl_keyboard_destroy(seatKeyboard);
    }
    if (globals.seat) wl_seat_destroy(globals.seat);
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    if (registry) wl_registry_destroy(registry);
    wl_display_flush(display.get());
}

void WaylandKeyboard::Impl::capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* self = static_cast<Impl*>(data);
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->seatKeyboard) {
        self->seatKeyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(self->seatKeyboard, &kKeyboardListener, self);
    }
}

void WaylandKeyboard::Impl::keymapEvent(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                                        std::uint32_t size) {
    const posix::UniqueFd owned(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (map == MAP_FAILED) {
        logging::Log("keyboard: cannot map the seat's keymap: %s", std::strerror(errno));
        return;
    }
    static_cast<Impl*>(data)->announcedKeymap.emplace(static_cast<const char*>(map), size);
    ::munmap(map, size);
}

void WaylandKeyboard::Impl::keymap(std::string_view text) {
    posix::UniqueFd fd(::memfd_create("quilbe-keymap", MFD_CLOEXEC));
    if (!fd) gone("cannot make a file for the keymap", errno);
    // The compositor expects the terminating NUL within the size.
    const std::string withNul = std::string(text) + '\0';
    std::size_t written = 0;
    while (written < withNul.size()) {
        const ssize_t n = ::write(fd.get(), withNul.data() + written, withNul.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) gone("cannot write the keymap", errno);
        written += static_cast<std::size_t>(n);
    }
    // The request takes its own copy of the descriptor.
    zwp_virtual_keyboard_v1_keymap(virtualKeyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                   static_cast<std::uint32_t>(withNul.size()));
}

bool WaylandKeyboard::Impl::send() {
    wl_display* d = display.get();
    bool full = false;
    while (wl_display_flush(d) < 0) {
        const int err = errno;
        if (err != EAGAIN) gone("sending key events failed", err);
        // The socket is full: the compositor reads it soon, or is stuck.
        full = true;
        pollfd p{wl_display_get_fd(d), POLLOUT, 0};
        const int n = ::poll(&p, 1, kFlushWaitMs);
        if (n == 0) gone("the compositor takes no more key events", ETIMEDOUT);
        if (n < 0 && errno != EINTR) gone("waiting to send key events failed", errno);
    }
    if (const int err = wl_display_get_error(d); err != 0) gone("the connection is broken", err);
    return full;
}

void WaylandKeyboard::Impl::taken(void* data, wl_callback* callback, std::uint32_t) {
    auto& inFlight = static_cast<Impl*>(data)->inFlight;
    // Answered in the order asked, so this is the oldest.
    const auto it = std::find(inFlight.begin(), inFlight.end(), callback);
    if (it != inFlight.end()) inFlight.erase(it);
    wl_callback_destroy(callback);
}

// Reads the compositor's answers (and any other event) until few enough are
// owed; a compositor that stops answering ends in an error, not a hang.
void WaylandKeyboard::Impl::awaitTaken(std::size_t most) {
    wl_display* d = display.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushWaitMs);
    while (inFlight.size() > most) {
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) gone("the connection is broken", wl_display_get_error(d));
        if (inFlight.size() <= most) {
            wl_display_cancel_read(d);
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{wl_display_get_fd(d), POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (n <= 0) {
            const int err = n == 0 ? ETIMEDOUT : errno;
            wl_display_cancel_read(d);
            if (err == EINTR) continue;
            gone("the compositor does not answer", err);
        }
        if (wl_display_read_events(d) < 0) gone("reading from the compositor failed", errno);
        if (wl_display_dispatch_pending(d) < 0) gone("the connection is broken", wl_display_get_error(d));
    }
}

void WaylandKeyboard::Impl::flush() {
    // This character waits until the compositor has taken the one `window`
    // places back; its requests stay queued here meanwhile.
    awaitTaken(window - 1);
    wl_callback* callback = wl_display_sync(display.get());
    wl_callback_add_listener(callback, &kTakenListener, this);
    inFlight.push_back(callback);
    // A full socket means the compositor is behind: it catches up on all
    // before more come.
    if (send()) awaitTaken(0);
}

void WaylandKeyboard::Impl::readPending() {
    wl_display* d = display.get();
    if (wl_display_get_error(d) != 0) return;
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    wl_display_flush(d);
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0)
        wl_display_read_events(d);
    else
        wl_display_cancel_read(d);
    wl_display_dispatch_pending(d);
}

void WaylandKeyboard::Impl::follow() {
    readPending();
    if (announcedKeymap) {
        logic->followKeymap(*announcedKeymap);
        logic->reclaimSeat();
        announcedKeymap.reset();
    }
    if (announcedGroup) {
        logic->followGroup(*announcedGroup);
        announcedGroup.reset();
    }
}

WaylandKeyboard::WaylandKeyboard(const std::string& display, std::uint32_t keysInFlight)
    : impl_(std::make_unique<Impl>(display, std::max<std::uint32_t>(1, keysInFlight))) {
    impl_->init();
}

WaylandKeyboard::~WaylandKeyboard() = default;

keys::KeyScan WaylandKeyboard::keyScan(unsigned char ch) {
    impl_->follow();
    return impl_->logic->keyScan(ch);
}

std::int32_t WaylandKeyboard::msUntilReady() const {
    return keys::MsUntil(impl_->readyAt);
}

void WaylandKeyboard::send(std::span<const keys::KeyEvent> events) {
    if (const int err = wl_display_get_error(impl_->display.get()); err != 0)
        impl_->gone("the connection is broken", err);
    impl_->logic->send(events);
}

std::unique_ptr<keys::Keyboard> CreateWaylandKeyboard(const std::string& display) {
    return std::make_unique<WaylandKeyboard>(display);
}

bool DisplayOffersVirtualKeyboard(const std::string& display) {
    Display d(wl_display_connect(display.empty() ? nullptr : display.c_str()));
    if (!d) return false;
    Globals globals;
    globals.bindSeat = false;
    wl_registry* registry = wl_display_get_registry(d.get());
    wl_registry_add_listener(registry, &Globals::kListener, &globals);
    const bool answered = wl_display_roundtrip(d.get()) >= 0;
    const bool offered = answered && globals.manager != nullptr;
    if (globals.manager) zwp_virtual_keyboard_manager_v1_destroy(globals.manager);
    wl_registry_destroy(registry);
    return offered;
}

} // namespace keyboard
