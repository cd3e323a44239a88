// Our Wayland backend (the compositor's virtual keyboard) in a headless sway,
// the test fixture's (tests/support/Sway.h), typing as the typing routine
// does: per character a lookup, its key events and one flush, and a Shift
// release at the end of each notification. Observed by wev, whose log is read
// as it grows, and by a small client of our own that stamps every key press
// on arrival (CLOCK_MONOTONIC, microseconds; wev's stamps are the compositor's
// milliseconds). wtype types the same text into the same wev in the same run.
//
// A client that does not read fast enough loses key events in the
// compositor: libwayland-server drops what no longer fits in the client's
// buffer. wev writes a line per event, so it is slow; its rate without loss is
// measured at the pace of a 115200-baud line, and the unpaced rate of the
// backend up to the compositor (a round trip at the end) apart from what wev
// got of it.
//
// Everything started here (sway, wev, wtype) dies with the harness and is
// ended by its pid; scripts/bench bounds the harness with `timeout`.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include "BenchSupport.h"
#include "Sway.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/wayland/WaylandKeyboard.h"
#include "xdg-shell-client-protocol.h"

namespace {

using bench::Clock;
using bench::Fd;
using bench::Fmt;
using bench::Ms;
using bench::Note;
using namespace std::chrono_literals;

[[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error(why);
}

// 115200 baud, 8N1.
constexpr double kLineRate = 11'520;

// What a scanner sends, typed alike by our backend and by wtype on a US
// layout: digits and letters of both cases.
std::string Text(std::size_t n, unsigned seed) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(seed);
    std::string text(n, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
}

// CPU time of a process (all threads), in ms.
double CpuMs(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nan("");
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// ---- what an observer received ------------------------------------------------

// Characters as an observer receives them, stamped on arrival: written by the
// observer's thread, read by the harness's. Indices only grow; a measurement
// starts from the count it found.
class Arrivals {
public:
    Arrivals() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) Fail("eventfd");
        times_.resize(kCapacity);
        chars_.resize(kCapacity);
    }

    // Observer's side.
    void add(char ch, Clock::time_point at) {
        const std::size_t i = count_.load(std::memory_order_relaxed);
        if (i < kCapacity) {
            times_[i] = at;
            chars_[i] = ch;
        }
        count_.store(i + 1, std::memory_order_release);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    std::size_t count() const { return std::min(count_.load(std::memory_order_acquire), kCapacity); }
    Clock::time_point time(std::size_t i) const { return times_.at(i); }
    char at(std::size_t i) const { return chars_.at(i); }

    // Waits until `n` characters have arrived in all; false at the deadline.
    bool waitFor(std::size_t n, Clock::time_point deadline) const {
        while (count() < n) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            const auto left = deadline - now;
            const timespec ts{static_cast<time_t>(left / 1s), static_cast<long>((left % 1s) / 1ns)};
            pollfd p{wake_.get(), POLLIN, 0};
            if (::ppoll(&p, 1, &ts, nullptr) > 0) {
                std::uint64_t drained = 0;
                [[maybe_unused]] const ssize_t n2 = ::read(wake_.get(), &drained, sizeof drained);
            }
        }
        return true;
    }

    // Waits until `n` have arrived, or none arrived for `quiet`; the count.
    std::size_t settle(std::size_t n, Clock::duration quiet, Clock::duration limit) const {
        const Clock::time_point end = Clock::now() + limit;
        std::size_t seen = count();
        Clock::time_point lastChange = Clock::now();
        while (seen < n && Clock::now() < end) {
            waitFor(seen + 1, std::min(end, Clock::now() + 100ms));
            const std::size_t now = count();
            if (now != seen) {
                seen = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange >= quiet) {
                break;
            }
        }
        return count();
    }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    std::atomic<std::size_t> count_{0};
    std::vector<Clock::time_point> times_;
    std::vector<char> chars_;
    Fd wake_;
};

// A thread that runs `loop(stopFd)` until stopped.
class Worker {
public:
    Worker() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!stop_) Fail("eventfd");
    }
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start(std::function<void(int)> loop) {
        thread_ = std::thread([this, loop = std::move(loop)] { loop(stop_.get()); });
    }
    void join() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    Fd stop_;
    std::thread thread_;
};

// ---- wev's log, read as it grows --------------------------------------------

// Follows wev's log (its standard output, line-buffered) through inotify and
// stamps each key press that yields text when its sym line comes in.
class WevTail {
public:
    explicit WevTail(pid_t wev) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/" + std::to_string(wev) + "/fd/1";
        const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0) Fail("cannot find wev's log through " + link);
        path_.assign(target, static_cast<std::size_t>(len));
        file_ = Fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        notify_ = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!file_ || !notify_ || ::inotify_add_watch(notify_.get(), path_.c_str(), IN_MODIFY) < 0)
            Fail("cannot follow " + path_);
        worker_.start([this](int stop) { loop(stop); });
    }
    ~WevTail() { worker_.join(); }

    const Arrivals& arrivals() const { return arrivals_; }
    // Precise: woken by every write of wev's (inotify), for latencies. Else the
    // log is read every millisecond: a wake-up per line would take a processor
    // from wev itself while it is busy.
    void setPrecise(bool precise) { precise_.store(precise, std::memory_order_relaxed); }
    // Bytes of the log taken so far, up to the end of the last complete line.
    std::size_t offset() const { return offset_.load(std::memory_order_acquire); }

private:
    void loop(int stop) {
        std::string pending;
        char buf[1 << 16];
        for (;;) {
            pollfd fds[2] = {{stop, POLLIN, 0}, {notify_.get(), POLLIN, 0}};
            const bool precise = precise_.load(std::memory_order_relaxed);
            // The timeout catches a change whose event was merged away.
            const timespec wait{0, precise ? 50'000'000L : 1'000'000L};
            if (::ppoll(fds, precise ? 2 : 1, &wait, nullptr) < 0 && errno != EINTR) return;
            const Clock::time_point now = Clock::now();
            if (fds[0].revents) return;
            while (::read(notify_.get(), buf, sizeof buf) > 0) {
            }
            for (;;) {
                const ssize_t n = ::read(file_.get(), buf, sizeof buf);
                if (n <= 0) break;
                pending.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t start = 0;
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                line(std::string_view(pending).substr(start, nl - start), now);
            pending.erase(0, start);
            offset_.fetch_add(start, std::memory_order_release);
        }
    }

    // "[14:     wl_keyboard] key: serial: 17; time: 0; key: 38; state: 1 (pressed)"
    // then "                      sym: a            (97), utf8: 'a'".
    void line(std::string_view l, Clock::time_point now) {
        if (l.starts_with("[")) {
            const bool key = l.find("wl_keyboard] key:") != std::string_view::npos;
            pressPending_ = key && l.find("state: 1 (pressed)") != std::string_view::npos;
            return;
        }
        if (!pressPending_) return;
        pressPending_ = false;
        const std::size_t at = l.find("utf8: '");
        if (at == std::string_view::npos || at + 8 >= l.size()) return;
        const char ch = l[at + 7];
        if (ch != '\'') arrivals_.add(ch, now); // '' : a modifier key
    }

    std::string path_;
    Fd file_;
    Fd notify_;
    Arrivals arrivals_;
    std::atomic<std::size_t> offset_{0};
    std::atomic<bool> precise_{false};
    bool pressPending_ = false;
    Worker worker_; // last: stopped before the rest goes
};

// ---- our own observing client ------------------------------------------------

// A window of its own (app_id given) whose keyboard events are decoded with
// the keymap the compositor sends and stamped when they are read off the
// socket, on a thread of its own.
class Probe {
public:
    Probe(const std::string& socket, std::string appId) : appId_(std::move(appId)) {
        display_ = wl_display_connect(socket.c_str());
        if (!display_) Fail("the probe cannot connect to " + socket);
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &kRegistryListener, this);
        wl_display_roundtrip(display_);
        if (!compositor_ || !shm_ || !seat_ || !wmBase_) Fail("the compositor lacks a global the probe needs");
        xdg_wm_base_add_listener(wmBase_, &kWmBaseListener, this);
        wl_seat_add_listener(seat_, &kSeatListener, this);

        surface_ = wl_compositor_create_surface(compositor_);
        xdgSurface_ = xdg_wm_base_get_xdg_surface(wmBase_, surface_);
        xdg_surface_add_listener(xdgSurface_, &kXdgSurfaceListener, this);
        toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
        xdg_toplevel_add_listener(toplevel_, &kToplevelListener, this);
        xdg_toplevel_set_title(toplevel_, appId_.c_str());
        xdg_toplevel_set_app_id(toplevel_, appId_.c_str());
        wl_surface_commit(surface_);
        for (int i = 0; i < 50 && !buffer_; ++i)
            if (wl_display_roundtrip(display_) < 0) break;
        if (!buffer_) Fail("the probe's window was not configured");
        worker_.start([this](int stop) { loop(stop); });
    }
    ~Probe() {
        worker_.join();
        if (keyboard_) wl_keyboard_release(keyboard_);
        if (buffer_) wl_buffer_destroy(buffer_);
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
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    std::string criteria() const { return "[app_id=\"^" + appId_ + "$\"]"; }
    const Arrivals& arrivals() const { return arrivals_; }
    // From the next event on, reads nothing until `until`: a client that is busy.
    void stallUntil(Clock::time_point until) { stallUntil_.store(until, std::memory_order_release); }
    // The compositor has dropped the connection.
    bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
    void loop(int stop) {
        wl_display* d = display_;
        for (;;) {
            while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
            wl_display_flush(d);
            pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {stop, POLLIN, 0}};
            const int r = ::poll(fds, 2, -1);
            now_ = Clock::now();
            if (r < 0 || fds[1].revents || !(fds[0].revents & POLLIN)) {
                wl_display_cancel_read(d);
                if (r < 0 && errno == EINTR) continue;
                if (r > 0 && !fds[1].revents) broken_.store(true, std::memory_order_release);
                return;
            }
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

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Probe*>(data);
        const std::string_view iface = interface;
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
        xdg_surface_ack_configure(surface, serial);
        if (!self->buffer_) self->buffer_ = self->whiteBuffer(64, 64);
        wl_surface_attach(self->surface_, self->buffer_, 0, 0);
        wl_surface_commit(self->surface_);
    }
    static void toplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
    static void toplevelClose(void*, xdg_toplevel*) {}

    wl_buffer* whiteBuffer(int width, int height) {
        const int stride = width * 4;
        const auto size = static_cast<std::size_t>(stride * height);
        const Fd fd(::memfd_create("quilbe-bench-probe", MFD_CLOEXEC));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) Fail("probe buffer");
        void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (pixels == MAP_FAILED) Fail("probe buffer");
        std::memset(pixels, 0xFF, size);
        ::munmap(pixels, size);
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd.get(), static_cast<std::int32_t>(size));
        wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
        wl_shm_pool_destroy(pool);
        return buffer;
    }

    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Probe*>(data);
        const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
        if (has && !self->keyboard_) {
            self->keyboard_ = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard_, &kKeyboardListener, self);
        } else if (!has && self->keyboard_) {
            wl_keyboard_release(self->keyboard_);
            self->keyboard_ = nullptr;
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
        auto* self = static_cast<Probe*>(data);
        const Fd owned(fd);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) return;
        if (!self->context_) self->context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* keymap = xkb_keymap_new_from_string(self->context_, static_cast<const char*>(map),
                                                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        ::munmap(map, size);
        if (!keymap) return;
        xkb_state_unref(self->state_);
        xkb_keymap_unref(self->keymap_);
        self->keymap_ = keymap;
        self->state_ = xkb_state_new(keymap);
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
        auto* self = static_cast<Probe*>(data);
        if (state != WL_KEYBOARD_KEY_STATE_PRESSED || !self->state_) return;
        const std::uint32_t ch = xkb_state_key_get_utf32(self->state_, key + 8);
        if (ch != 0) self->arrivals_.add(ch < 0x80 ? static_cast<char>(ch) : '?', self->now_);
    }
    static void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                          std::uint32_t locked, std::uint32_t group) {
        auto* self = static_cast<Probe*>(data);
        if (self->state_) xkb_state_update_mask(self->state_, depressed, latched, locked, 0, 0, group);
    }
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    static constexpr wl_registry_listener kRegistryListener{&global, &globalRemove};
    static constexpr xdg_wm_base_listener kWmBaseListener{&ping};
    static constexpr xdg_surface_listener kXdgSurfaceListener{&surfaceConfigure};
    static constexpr xdg_toplevel_listener kToplevelListener{&toplevelConfigure, &toplevelClose};
    static constexpr wl_seat_listener kSeatListener{&capabilities, &seatName};
    static constexpr wl_keyboard_listener kKeyboardListener{&keymap, &enter, &leave, &key, &modifiers, &repeatInfo};

    std::string appId_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_seat* seat_ = nullptr;
    xdg_wm_base* wmBase_ = nullptr;
    wl_surface* surface_ = nullptr;
    xdg_surface* xdgSurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    Clock::time_point now_{};
    std::atomic<Clock::time_point> stallUntil_{};
    std::atomic<bool> broken_{false};
    Arrivals arrivals_;
    Worker worker_; // last: stopped before the rest goes
};

// ---- typing as the routine does ------------------------------------------------

void TypeChar(keys::Keyboard& kb, unsigned char ch) {
    const keys::CharEvents events = keys::charEvents(ch, kb.keyScan(ch));
    kb.send(std::span<const keys::KeyEvent>(events.begin(), events.size()));
}

void EndNotification(keys::Keyboard& kb) {
    kb.send(std::span<const keys::KeyEvent>(&keys::kShiftRelease, 1));
}

// How the received characters compare with the text sent: how many arrived,
// how many of them are the text's characters in order (the longest common
// prefix, then matched greedily as a subsequence), how many are out of place.
struct Tally {
    std::size_t arrived = 0;
    std::size_t prefix = 0;  // arrived intact before the first difference
    std::size_t inOrder = 0; // a subsequence of the text
    std::size_t firstMissing = SIZE_MAX;
};

Tally Compare(const Arrivals& a, std::size_t base, const std::string& text) {
    Tally t;
    t.arrived = a.count() - base;
    while (t.prefix < std::min(t.arrived, text.size()) && a.at(base + t.prefix) == text[t.prefix]) ++t.prefix;
    std::size_t j = 0;
    for (std::size_t i = 0; i < t.arrived && j < text.size(); ++i) {
        const char c = a.at(base + i);
        std::size_t k = j;
        while (k < text.size() && text[k] != c) ++k;
        if (k == text.size()) continue;
        if (k != j && t.firstMissing == SIZE_MAX) t.firstMissing = j;
        j = k + 1;
        ++t.inOrder;
    }
    if (t.firstMissing == SIZE_MAX && t.inOrder < text.size()) t.firstMissing = t.inOrder;
    return t;
}

struct Options {
    bool quick = false;
};

class Harness {
public:
    Harness(const Options& o, testway::Sway& sway) : o_(o), sway_(sway) {}
    int run();

private:
    void startWev();
    // Starts wev again when it is gone (a compositor may disconnect a client
    // whose buffer overflowed).
    void ensureWev();
    // A fresh keyboard of ours, ready, and made current at `observer` with a
    // warm-up character that the observer must get.
    std::unique_ptr<keys::Keyboard>
    freshKeyboard(const Arrivals& observer, const char* name,
                  std::uint32_t keysPerRoundTrip = keyboard::WaylandKeyboard::kKeysPerRoundTrip);

    // One run at the line's pace; true when everything arrived in order and in time.
    bool paced(bool intoWev, int run);
    void wtype();
    void latency(bool intoWev);
    void unpaced(bool intoWev);
    // Delay 0 into wev with a round trip every `keysPerRoundTrip` key presses.
    void pacing(std::uint32_t keysPerRoundTrip);
    // A client that reads nothing for a second: true when it survives `burst`.
    bool stalled(std::size_t burst);

    // wev's key presses since `offset`, by the fixture's parser.
    std::string wevTextSince(std::size_t offset) const;
    void row(const std::string& figure, const std::string& measured, const std::string& target, const char* verdict) {
        bench::Row(figure, measured, target, verdict);
        if (std::strcmp(verdict, "MISSED") == 0) ++missed_;
    }

    const Options& o_;
    testway::Sway& sway_;
    std::optional<testway::Wev> wev_;
    std::unique_ptr<WevTail> tail_;
    std::unique_ptr<Probe> probe_;
    std::size_t n_ = 0;
    std::string text_;
    double pacedRate_ = 0; // the slowest lossless run into wev
    std::vector<std::string> pacedRuns_;
    double unpacedRate_ = 0;
    double wtypeRate_ = 0;
    int missed_ = 0;
};

void Harness::startWev() {
    tail_.reset();
    wev_.reset();
    std::string why;
    wev_ = testway::Wev::Start(sway_, why);
    if (!wev_) Fail("wev: " + why);
    tail_ = std::make_unique<WevTail>(wev_->pid());
}

void Harness::ensureWev() {
    if (wev_ && Alive(wev_->pid()) && sway_.Focus(wev_->criteria(), 2s)) return;
    if (wev_) {
        const std::string log = wev_->log();
        const std::string swayLog = sway_.log();
        Note("wev is gone (process %s, window gone); the end of its log:\n%s\n  the end of sway's log:\n%s",
             Alive(wev_->pid()) ? "still there" : "ended",
             log.substr(log.size() - std::min<std::size_t>(log.size(), 400)).c_str(),
             swayLog.substr(swayLog.size() - std::min<std::size_t>(swayLog.size(), 600)).c_str());
    }
    startWev();
}

std::string Harness::wevTextSince(std::size_t offset) const {
    const std::string log = wev_->log();
    if (offset > log.size()) return {};
    std::string text;
    for (const testway::WevEvent& e : testway::ParseWev(std::string_view(log).substr(offset))) {
        if (e.kind == testway::WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
        if (e.kind == testway::WevEvent::Kind::Enter)
            for (const testway::WevKey& k : e.held) text += "[held " + k.utf8 + "]";
    }
    return text;
}

std::unique_ptr<keys::Keyboard> Harness::freshKeyboard(const Arrivals& observer, const char* name,
                                                       std::uint32_t keysPerRoundTrip) {
    std::unique_ptr<keys::Keyboard> kb =
        std::make_unique<keyboard::WaylandKeyboard>(sway_.socketPath(), keysPerRoundTrip);
    std::this_thread::sleep_for(std::chrono::milliseconds(kb->msUntilReady()));
    const std::size_t before = observer.count();
    TypeChar(*kb, 'x');
    EndNotification(*kb);
    if (!observer.waitFor(before + 1, Clock::now() + 5s))
        Fail(std::string("the first character of a fresh keyboard did not reach ") + name);
    if (observer.at(before) != 'x') Fail(std::string(name) + " got '" + observer.at(before) + "' for 'x'");
    return kb;
}

// At the pace of the line: character i is due at i / 11,520 s; each wake-up
// types what is due as one notification, as the serial component hands over
// what the line has delivered.
bool Harness::paced(bool intoWev, int run) {
    if (intoWev) ensureWev();
    const std::string focus = intoWev ? wev_->criteria() : probe_->criteria();
    const char* name = intoWev ? "wev" : "our own client";
    if (!sway_.Focus(focus)) Fail(std::string("cannot focus ") + name);
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    auto kb = freshKeyboard(seen, name);
    const std::size_t base = seen.count();
    const std::size_t offset = intoWev ? tail_->offset() : 0;
    const pid_t wevPid = wev_->pid();
    std::vector<Clock::time_point> sent(n_);
    const double swayCpu0 = CpuMs(sway_.pid());
    const double wevCpu0 = CpuMs(wevPid);
    const Clock::time_point t0 = Clock::now();
    std::size_t notifications = 0;
    for (std::size_t i = 0; i < n_;) {
        const Clock::time_point now = Clock::now();
        const auto due = std::min(n_, static_cast<std::size_t>(bench::Seconds(now - t0) * kLineRate) + 1);
        if (i < due) {
            for (; i < due; ++i) {
                sent[i] = Clock::now();
                TypeChar(*kb, static_cast<unsigned char>(text_[i]));
            }
            EndNotification(*kb);
            ++notifications;
        } else {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(static_cast<double>(i) / kLineRate)));
        }
    }
    const Clock::time_point sentAll = Clock::now();
    seen.settle(base + n_, 3s, 30s);
    const double swayCpu = CpuMs(sway_.pid()) - swayCpu0;
    const double wevCpu = CpuMs(wevPid) - wevCpu0;
    const Tally t = Compare(seen, base, text_);
    const bool intact = t.arrived == n_ && t.prefix == n_;
    Note("paced into %s, run %d: %zu chars sent in %.1f ms (%zu notifications), %zu arrived (%zu intact from the "
         "start); busy: sway %.0f %%, wev %.0f %% of one core",
         name, run, n_, Ms(sentAll - t0), notifications, t.arrived, t.prefix, 100 * swayCpu / Ms(sentAll - t0),
         100 * wevCpu / Ms(sentAll - t0));
    if (intoWev) {
        const std::string parsed = wevTextSince(offset);
        Note("  the fixture's parser finds %zu characters in wev's log, %s; wev %s", parsed.size(),
             parsed == text_ ? "equal to the text" : "NOT equal to the text",
             Alive(wevPid) ? "still runs" : "has ended");
    }
    if (!intact) {
        const std::string what = Fmt("%zu of %zu arrived, %zu in order; first missing at %zu%s", t.arrived, n_,
                                     t.inOrder, t.firstMissing, Alive(wevPid) ? "" : ", wev ended");
        if (intoWev)
            pacedRuns_.push_back(what);
        else
            row(Fmt("Wayland: our backend into our own client at 115200 baud (%zu chars)", n_), what,
                "all, in order; keeps pace", "MISSED");
        return false;
    }
    std::vector<double> lag(n_);
    for (std::size_t i = 0; i < n_; ++i) lag[i] = Ms(seen.time(base + i) - sent[i]);
    const Clock::time_point last = seen.time(base + n_ - 1);
    const double rate = static_cast<double>(n_) / bench::Seconds(last - t0);
    const double endLag = Ms(last - sent[n_ - 1]);
    // A backlog that grows shows as a lag that grows from the first tenth to the last.
    const std::size_t tenth = std::max<std::size_t>(1, n_ / 10);
    const auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += lag[i];
        return sum / static_cast<double>(to - from);
    };
    Note("  lag sent -> %s: p50 %.3f, p99 %.3f, max %.3f ms; mean in the first tenth %.3f, in the last %.3f ms; "
         "last key %.3f ms after it was sent; %.0f chars/s",
         name, bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), bench::Max(lag), mean(0, tenth),
         mean(n_ - tenth, n_), endLag, rate);
    const bool kept = endLag <= 50;
    const std::string what = Fmt("%.0f chars/s, all %zu in order; lag p50 %.2f ms, p99 %.2f ms, max %.2f ms", rate, n_,
                                 bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), bench::Max(lag));
    if (intoWev) {
        pacedRuns_.push_back(what);
        if (kept && (pacedRate_ == 0 || rate < pacedRate_)) pacedRate_ = rate;
    } else {
        row(Fmt("Wayland: our backend into our own client at 115200 baud (%zu chars, one every 86.8 us)", n_), what,
            "all, in order; keeps pace (last key <= 50 ms after it was sent)", bench::Verdict(kept));
    }
    return kept;
}

// wtype types the same text into the same wev. Its first key would come as a
// key held at an enter: as the fixture does, a Shift down and up first makes
// its keyboard current, then it waits 300 ms, which is not counted.
void Harness::wtype() {
    ensureWev();
    if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
    const Arrivals& seen = tail_->arrivals();
    const std::size_t base = seen.count();
    const std::size_t offset = tail_->offset();
    constexpr auto kPause = 300ms;
    const Clock::time_point start = Clock::now();
    const testway::RunResult r =
        sway_.Run({"wtype", "-M", "shift", "-m", "shift", "-s", std::to_string(kPause.count()), text_},
                  testway::As::Self, std::chrono::seconds(60 + n_ / 50));
    const Clock::time_point ended = Clock::now();
    seen.settle(base + n_, 3s, 30s);
    const Tally t = Compare(seen, base, text_);
    const std::string parsed = wevTextSince(offset);
    Note("wtype: exit %d after %.1f s; wev got %zu of %zu (%zu intact from the start); the fixture's parser: %s%s",
         r.exitCode, bench::Seconds(ended - start), t.arrived, n_, t.prefix,
         parsed == text_ ? "equal to the text" : "NOT equal to the text",
         r.output.empty() ? "" : ("; " + r.output).c_str());
    if (r.exitCode != 0 || t.arrived == 0) {
        row(Fmt("wtype into wev, same text (%zu chars)", n_), "did not finish", "(reference)", "MISSED");
        return;
    }
    const Clock::time_point t0 = start + kPause;
    wtypeRate_ = static_cast<double>(t.arrived) / bench::Seconds(seen.time(base + t.arrived - 1) - t0);
    row(Fmt("wtype into wev, same text, same wev, process start -> wev's last key (%zu chars)", n_),
        Fmt("%.0f chars/s (%zu of %zu arrived in order)", wtypeRate_, t.inOrder, n_), "(reference)", "info");
}

// Single characters, each after the previous one has arrived and 0.5 ms of
// quiet: from handing the byte to the backend to the observer's stamp.
void Harness::latency(bool intoWev) {
    if (intoWev) ensureWev();
    const std::string focus = intoWev ? wev_->criteria() : probe_->criteria();
    const char* name = intoWev ? "wev's log" : "our own client";
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    if (intoWev) tail_->setPrecise(true);
    if (!sway_.Focus(focus)) Fail(std::string("cannot focus ") + name);
    auto kb = freshKeyboard(seen, name);
    const std::size_t n = o_.quick ? 200 : 500;
    const std::string text = Text(n, 23);
    const std::size_t base = seen.count();
    std::vector<double> lat;
    for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_for(500us);
        const Clock::time_point t0 = Clock::now();
        TypeChar(*kb, static_cast<unsigned char>(text[i]));
        EndNotification(*kb);
        if (!seen.waitFor(base + i + 1, Clock::now() + 5s))
            Fail(Fmt("character %zu of the latency run did not reach %s", i, name));
        if (seen.at(base + i) != text[i]) Fail(Fmt("%s got '%c' for '%c'", name, seen.at(base + i), text[i]));
        lat.push_back(Ms(seen.time(base + i) - t0));
    }
    if (intoWev) tail_->setPrecise(false);
    Note("latency into %s: min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f ms", name, bench::Min(lat),
         bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.9), bench::Quantile(lat, 0.99), bench::Max(lat));
    row(Fmt("Wayland latency, byte handed to our backend -> key press at %s (%zu single chars)", name, n),
        Fmt("p50 %.3f ms, p99 %.3f ms, max %.3f ms", bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.99),
            bench::Max(lat)),
        "(information)", "info");
}

// The whole text as one notification, as fast as the backend sends it. The
// keyboard's end (a round trip) proves the compositor has read everything.
void Harness::unpaced(bool intoWev) {
    if (intoWev) ensureWev();
    const std::string focus = intoWev ? wev_->criteria() : probe_->criteria();
    const char* name = intoWev ? "wev" : "our own client";
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    if (!sway_.Focus(focus)) Fail(std::string("cannot focus ") + name);
    auto kb = freshKeyboard(seen, name);
    const std::size_t base = seen.count();
    const double swayCpu0 = CpuMs(sway_.pid());
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n_; ++i) TypeChar(*kb, static_cast<unsigned char>(text_[i]));
    EndNotification(*kb);
    const Clock::time_point flushed = Clock::now();
    kb.reset();
    const Clock::time_point taken = Clock::now();
    const double swayCpu = CpuMs(sway_.pid()) - swayCpu0;
    seen.settle(base + n_, 3s, 60s);
    const Tally t = Compare(seen, base, text_);
    const double sendRate = static_cast<double>(n_) / bench::Seconds(taken - t0);
    const double toLast =
        t.arrived > 0 ? static_cast<double>(t.arrived) / bench::Seconds(seen.time(base + t.arrived - 1) - t0) : 0;
    Note("unpaced into %s: all flushed after %.1f ms, taken by the compositor (round trip) after %.1f ms: %.0f "
         "chars/s; sway busy %.0f %% meanwhile; %s got %zu of %zu (%zu intact from the start, %zu in order, first "
         "missing at %zu), the last %.1f ms after the start",
         name, Ms(flushed - t0), Ms(taken - t0), sendRate, 100 * swayCpu / Ms(taken - t0), name, t.arrived, n_,
         t.prefix, t.inOrder, t.firstMissing == SIZE_MAX ? n_ : t.firstMissing,
         t.arrived > 0 ? Ms(seen.time(base + t.arrived - 1) - t0) : 0.0);
    if (intoWev) {
        unpacedRate_ = sendRate;
        row(Fmt("Wayland: our backend unpaced (%zu chars, one flush each), first key -> the compositor has taken all "
                "(round trip)",
                n_),
            Fmt("%.0f chars/s", sendRate), ">= 11,520 chars/s", bench::Verdict(sendRate >= kLineRate));
        row("  of which wev received (a client that reads slowly loses events in the compositor)",
            Fmt("%zu of %zu (%zu lost), %zu in order; wev's last key at %.0f chars/s", t.arrived, n_,
                n_ - std::min(n_, t.inOrder), t.inOrder, toLast),
            "(information: the paced row is wev's rate without loss)", "info");
        if (!Alive(wev_->pid())) {
            Note("wev ended during the flood");
        } else {
            // Whether the compositor still sends to wev at all after the loss.
            try {
                freshKeyboard(seen, "wev");
                Note("after the flood wev, still running, receives keys again");
            } catch (const std::exception& e) {
                Note("after the flood wev, still running, receives nothing more: %s", e.what());
            }
        }
    } else {
        row(Fmt("Wayland: our backend unpaced into our own client (reads at once), first key -> its last (%zu chars)",
                n_),
            Fmt("%.0f chars/s, %zu of %zu arrived in order (the compositor took all at %.0f chars/s)", toLast,
                t.inOrder, n_, sendRate),
            ">= 11,520 chars/s, all in order",
            bench::Verdict(toLast >= kLineRate && t.inOrder == n_ && t.arrived == n_));
    }
}

void Harness::pacing(std::uint32_t keysPerRoundTrip) {
    ensureWev();
    if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
    const Arrivals& seen = tail_->arrivals();
    auto kb = freshKeyboard(seen, "wev", keysPerRoundTrip);
    const std::size_t base = seen.count();
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n_; ++i) TypeChar(*kb, static_cast<unsigned char>(text_[i]));
    EndNotification(*kb);
    kb.reset();
    const double rate = static_cast<double>(n_) / bench::Seconds(Clock::now() - t0);
    seen.settle(base + n_, 3s, 60s);
    const Tally t = Compare(seen, base, text_);
    const bool complete = t.arrived == n_ && t.prefix == n_;
    const std::string every = keysPerRoundTrip == UINT32_MAX ? std::string("only when the socket is full")
                                                             : Fmt("every %u keys", keysPerRoundTrip);
    Note("delay 0, a round trip %s: %.0f chars/s up to the compositor; wev got %zu of %zu (%zu intact)%s",
         every.c_str(), rate, t.arrived, n_, t.prefix, Alive(wev_->pid()) ? "" : "; wev ended");
    row(Fmt("Wayland: delay 0 into wev, a round trip %s (%zu chars), first key -> the compositor has taken all",
            every.c_str(), n_),
        Fmt("%.0f chars/s; wev got %zu of %zu%s", rate, t.arrived, n_, complete ? ", all in order" : ""),
        keysPerRoundTrip == keyboard::WaylandKeyboard::kKeysPerRoundTrip ? ">= 11,520 chars/s, all (the default)"
                                                                         : "(information)",
        keysPerRoundTrip == keyboard::WaylandKeyboard::kKeysPerRoundTrip ? bench::Verdict(rate >= kLineRate && complete)
                                                                         : "info");
}

bool Harness::stalled(std::size_t burst) {
    Probe probe(sway_.socketPath(), Fmt("quilbe-bench-stall-%d-%zu", ::getpid(), burst));
    if (!sway_.Focus(probe.criteria(), 15s)) Fail("the stalling probe's window did not appear");
    const Arrivals& seen = probe.arrivals();
    auto kb = freshKeyboard(seen, "the stalling client");
    const std::size_t base = seen.count();
    const std::string text = Text(burst, 31);
    probe.stallUntil(Clock::now() + 1s);
    const Clock::time_point t0 = Clock::now();
    bool stuck = false;
    try {
        for (const char c : text) TypeChar(*kb, static_cast<unsigned char>(c));
        EndNotification(*kb);
        kb.reset();
    } catch (const std::exception& e) {
        stuck = true;
        Note("  the backend gave up: %s", e.what());
    }
    const double typed = Ms(Clock::now() - t0);
    seen.settle(base + burst, 2s, 30s);
    const Tally t = Compare(seen, base, text);
    const bool survived = !probe.broken() && t.arrived == burst && t.prefix == burst;
    Note("stalled for 1 s: a burst of %zu chars, typed in %.0f ms%s: %s (%zu arrived)", burst, typed,
         stuck ? " (backend error)" : "", survived ? "survived" : (probe.broken() ? "DROPPED" : "incomplete"),
         t.arrived);
    return survived;
}

int Harness::run() {
    n_ = o_.quick ? 2'000 : 20'000;
    text_ = Text(n_, 11);
    startWev();
    probe_ = std::make_unique<Probe>(sway_.socketPath(), "quilbe-bench-probe-" + std::to_string(::getpid()));
    // The probe's window must map before wev is focused again.
    if (!sway_.Focus(probe_->criteria(), 15s)) Fail("the probe's window did not appear");

    Note("at 115200 baud");
    paced(false, 1);
    const int runs = o_.quick ? 1 : 3;
    int lossless = 0;
    for (int run = 1; run <= runs; ++run) lossless += paced(true, run) ? 1 : 0;
    std::string all;
    for (std::size_t i = 0; i < pacedRuns_.size(); ++i) all += Fmt("%srun %zu: ", i ? "; " : "", i + 1) + pacedRuns_[i];
    row(Fmt("Wayland: our backend into wev at 115200 baud (%zu chars, one every 86.8 us), first key sent -> wev's "
            "last; %d runs",
            n_, runs),
        all, "all, in order, in every run; keeps pace (last key <= 50 ms after it was sent)",
        bench::Verdict(lossless == runs));
    Note("wtype into wev");
    wtype();
    if (wtypeRate_ > 0 && pacedRate_ > 0) {
        const double ratio = pacedRate_ / wtypeRate_;
        row("Wayland: ours at 115200 baud into wev (slowest run without loss) / wtype into wev", Fmt("%.1f x", ratio),
            ">= 20 x", bench::Verdict(ratio >= 20));
    }
    Note("latency");
    latency(false);
    latency(true);
    Note("unpaced");
    unpaced(false);
    unpaced(true);
    Note("pacing by round trips: delay 0 into wev");
    for (const std::uint32_t every : {std::uint32_t{1}, 4u, 8u, 16u, 32u, 64u, 256u, UINT32_MAX}) pacing(every);
    Note("a client that reads nothing for one second");
    std::size_t survived = 0;
    std::size_t dropped = 0;
    for (std::size_t burst = 250; burst <= (o_.quick ? 4'000u : 32'000u) && dropped == 0; burst *= 2) {
        if (stalled(burst))
            survived = burst;
        else
            dropped = burst;
    }
    row("Wayland: the largest burst at delay 0 that a client reading nothing for 1 s survives (sway 1.7)",
        dropped != 0 ? Fmt("%zu chars (dropped at %zu)", survived, dropped) : Fmt("at least %zu chars", survived),
        "(information)", "info");
    if (wtypeRate_ > 0 && unpacedRate_ > 0)
        row("Wayland: ours unpaced (compositor has taken all) / wtype into wev",
            Fmt("%.1f x", unpacedRate_ / wtypeRate_), ">= 20 x", bench::Verdict(unpacedRate_ / wtypeRate_ >= 20));
    return missed_ == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick")
            o.quick = true;
        else {
            std::fprintf(stderr, "usage: bench_wayland [--quick]\n");
            return 2;
        }
    }
    // Sleeps of the pacing end on time, not up to 50 us late.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    try {
        std::string why;
        testway::Sway::Options options;
        options.layout = "us";
        std::optional<testway::Sway> sway = testway::Sway::Start(options, why);
        if (!sway) Fail("sway: " + why);
        Note("sway started in %lld ms", static_cast<long long>(sway->startupTime().count()));
        int rc = 0;
        {
            Harness harness(o, *sway);
            rc = harness.run();
        }
        sway->stop();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wayland: %s\n", e.what());
        return 2;
    }
}
