// The real program end to end on a virtual X display: bytes written to a
// pseudo-terminal that the program opens as COM 1, typed through XTest into an
// X client of our own that counts and decodes every key press. The same client
// then receives the same text from `xdotool type --delay 0`, in the same run.
//
// Also measured on the same program: start-up to the window being mapped, CPU
// with the port open and no data, pacing and CPU at delays 50 and 500, the
// latency of single bytes up to the X client, and the resident size while a
// megabyte is typed.
//
// Our client's time stamps are what a user would see, less any wait of our own
// behind other load: the harness raises its own priority (nice -10) where it
// may; the program and the X server run at the normal one.
//
// It must run inside a private mount namespace (scripts/bench sets one up):
// the pseudo-terminal is bind-mounted onto the device file given, where the
// program's port lookup finds it. Every process it starts is bounded by
// `timeout`, dies with it, and is ended by its pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "BenchSupport.h"
#include "Pty.h"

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

// ---- processes -------------------------------------------------------------

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (std::string& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with stdout and stderr into `log` (appended). `fd3`, when given,
// becomes the child's descriptor 3. The child gets SIGTERM when we end.
pid_t Spawn(std::vector<std::string> args, const std::string& log, int fd3 = -1) {
    std::vector<char*> argv = Argv(args);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        ::setpriority(PRIO_PROCESS, 0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0) ::_exit(126);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (fd3 >= 0 && (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fd3, 3)) < 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the child to end, at most `limit`. True when it ended.
bool WaitExit(pid_t pid, Clock::duration limit, int* status = nullptr) {
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
    return true;
}

// Ends a child we started: SIGTERM, then SIGKILL if it lingers.
void End(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!WaitExit(pid, 5s)) {
        ::kill(pid, SIGKILL);
        WaitExit(pid, 5s);
    }
}

// Runs a tool to its end, at most `limit`; its exit status or -1.
int RunTool(std::vector<std::string> args, const std::string& log, Clock::duration limit = 20s) {
    const pid_t pid = Spawn(std::move(args), log);
    int status = 0;
    if (!WaitExit(pid, limit, &status)) {
        End(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child of `parent` (the program under `timeout`), waiting for it briefly.
pid_t ChildOf(pid_t parent) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        while (const dirent* e = proc ? ::readdir(proc.get()) : nullptr) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...; comm may hold blanks and parentheses.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// CPU time of all threads of a process, dead ones included, in ms.
double CpuMs(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nan("");
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// How long the threads of a process have stood ready to run while another
// process had the processor, in ms (the second field of their schedstat).
double RunQueueWaitMs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = tasks ? ::readdir(tasks.get()) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        unsigned long long waiting = 0;
        if (stat >> onCpu >> waiting) sum += static_cast<double>(waiting) / 1e6;
    }
    return sum;
}

// VmRSS or VmHWM of a process, in MB.
double MemoryMb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return std::nan("");
}

// True when the process has the given character device open.
bool HasOpen(pid_t pid, dev_t rdev) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = fds ? ::readdir(fds.get()) : nullptr) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev)
            return true;
    }
    return false;
}

// ---- the X side ------------------------------------------------------------

// The server, ended when this goes.
struct Xvfb {
    Xvfb(pid_t p, std::string d) : pid(p), display(std::move(d)) {}
    Xvfb(Xvfb&& o) noexcept : pid(std::exchange(o.pid, -1)), display(std::move(o.display)) {}
    Xvfb& operator=(Xvfb&&) = delete;
    ~Xvfb() { End(pid); }

    pid_t pid; // of `timeout`, which passes signals on
    std::string display;
};

Xvfb StartXvfb(const std::string& log) {
    const int first = 200 + static_cast<int>(::getpid() % 400);
    for (int number = first; number < first + 20; ++number) {
        const std::string n = std::to_string(number);
        struct stat st {};
        if (::stat(("/tmp/.X11-unix/X" + n).c_str(), &st) == 0 || ::stat(("/tmp/.X" + n + "-lock").c_str(), &st) == 0)
            continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
        Fd readEnd(fds[0]);
        Fd writeEnd(fds[1]);
        const pid_t pid = Spawn({"timeout", "900", "Xvfb", ":" + n, "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                 "-screen", "0", "1024x768x24"},
                                log, writeEnd.get());
        writeEnd.reset();
        // The server writes its number, then a newline, once it takes clients;
        // the pipe must stay open until the newline is in.
        std::string said;
        const Clock::time_point deadline = Clock::now() + 15s;
        while (said.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{readEnd.get(), POLLIN, 0};
            char buf[32];
            const ssize_t got = ::poll(&p, 1, 1000) > 0 ? ::read(readEnd.get(), buf, sizeof buf) : 0;
            if (got < 0 && errno != EINTR) break;
            if (got > 0) said.append(buf, static_cast<std::size_t>(got));
            if (got == 0 && (p.revents & POLLHUP)) break; // it ended before it was ready
        }
        if (said.find('\n') != std::string::npos) return {pid, ":" + n};
        End(pid);
    }
    Fail("Xvfb did not start");
}

// Our X client: a window that takes the keyboard focus, decodes each key press
// by the server's keymap and compares it with the text it expects. It also
// watches the root window for top-level windows being mapped.
class Counter {
public:
    explicit Counter(const std::string& display) {
        int screenNumber = 0;
        conn_ = xcb_connect(display.c_str(), &screenNumber);
        if (xcb_connection_has_error(conn_)) Fail("cannot connect to " + display);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        root_ = it.data->root;

        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {it.data->white_pixel, XCB_EVENT_MASK_KEY_PRESS};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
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
    ~Counter() {
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
        xcb_disconnect(conn_);
    }
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    int fd() const { return xcb_get_file_descriptor(conn_); }

    bool takeFocus() {
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
            xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr), &std::free);
        return reply && reply->focus == window_;
    }

    // From now on each decoded character is checked against `text` and its
    // time of arrival kept.
    void expect(std::string text) {
        expected_ = std::move(text);
        received_ = 0;
        mismatches_ = 0;
        stray_ = 0;
        times_.assign(expected_.size(), {});
        serverTimes_.assign(expected_.size(), 0);
    }
    std::size_t received() const { return received_; }
    std::size_t mismatches() const { return mismatches_; }
    std::size_t stray() const { return stray_; }
    Clock::time_point time(std::size_t i) const { return times_.at(i); }
    // The X server's own time stamp of the key press, in its milliseconds.
    xcb_timestamp_t serverTime(std::size_t i) const { return serverTimes_.at(i); }

    void forgetMaps() { mapped_.reset(); }
    const std::optional<std::pair<xcb_window_t, Clock::time_point>>& mapped() const { return mapped_; }

    // Handles everything waiting, without blocking.
    void drain() {
        if (xcb_connection_has_error(conn_)) Fail("the X connection broke");
        const Clock::time_point now = Clock::now();
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            handle(*ev, now);
            std::free(ev);
        }
    }

private:
    void handle(const xcb_generic_event_t& ev, Clock::time_point now) {
        switch (ev.response_type & 0x7F) {
        case XCB_KEY_PRESS: {
            const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(ev);
            const xkb_level_index_t level = (key.state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap_, key.detail, 0, level, &syms) < 1) break;
            const std::uint32_t ch = xkb_keysym_to_utf32(syms[0]);
            if (ch == 0) break; // a modifier key
            if (received_ >= expected_.size()) {
                ++stray_;
                break;
            }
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

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::string expected_;
    std::size_t received_ = 0;
    std::size_t mismatches_ = 0;
    std::size_t stray_ = 0;
    std::vector<Clock::time_point> times_;
    std::vector<xcb_timestamp_t> serverTimes_;
    std::optional<std::pair<xcb_window_t, Clock::time_point>> mapped_;
};

// ---- the run ---------------------------------------------------------------

struct Options {
    std::string quilbe;
    std::string device;
    std::string logDir;
    bool quick = false;
};

class Harness {
public:
    Harness(const Options& options, testsupport::Pty& pty, Xvfb xvfb)
        : o_(options), pty_(pty), xvfb_(std::move(xvfb)), log_(o_.logDir + "/x11-tools.log") {
        struct stat st {};
        if (::stat(pty_.path().c_str(), &st) != 0) Fail("cannot stat " + pty_.path());
        ptyDev_ = st.st_rdev;
        xvfbPid_ = ChildOf(xvfb_.pid);
    }
    ~Harness() {
        End(quilbe_);
        counter_.reset();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    int run();

private:
    // Bytes for the pty, written as fast as it takes them, up to `allowed`.
    struct Feed {
        std::string_view data;
        std::size_t allowed = 0; // bytes that may be written by now
        std::size_t written = 0;
        std::vector<Clock::time_point>* writeTimes = nullptr; // per byte, when given
    };
    // The event loop: handles X events, writes what `feed` allows to the pty,
    // calls `tick` every `every`, until done() or the limit. False on the limit.
    bool pump(const std::function<bool()>& done, Clock::duration limit, Feed* feed = nullptr,
              Clock::duration every = 1h, const std::function<void(Clock::time_point)>& tick = {});

    void startQuilbe();
    void quilbeKey(const std::string& keys);
    bool waitPort(bool open);
    void setDelayAndStart(const char* delay);
    double typeBurst(const std::string& text, const std::function<void()>& sample = {});
    double typeWithXdotool(const std::string& text);

    void startup();
    double idle(const char* how);
    void comparison();
    void megabyte();
    void paced();
    void latency();
    void pacing(int delay, std::size_t chars, bool withCpu);

    void row(const std::string& figure, const std::string& measured, const std::string& target, const char* verdict) {
        bench::Row(figure, measured, target, verdict);
        if (std::strcmp(verdict, "MISSED") == 0) ++missed_;
    }

    const Options& o_;
    testsupport::Pty& pty_;
    Xvfb xvfb_;
    std::string log_;
    dev_t ptyDev_ = 0;
    pid_t xvfbPid_ = -1;
    std::unique_ptr<Counter> counter_;
    pid_t quilbe_ = -1;    // `timeout` running the program
    pid_t quilbePid_ = -1; // the program itself
    std::string window_;
    int missed_ = 0;
};

bool Harness::pump(const std::function<bool()>& done, Clock::duration limit, Feed* feed, Clock::duration every,
                   const std::function<void(Clock::time_point)>& tick) {
    const Clock::time_point deadline = Clock::now() + limit;
    Clock::time_point nextTick = Clock::now() + every;
    for (;;) {
        counter_->drain();
        Clock::time_point now = Clock::now();
        if (tick && now >= nextTick) {
            tick(now);
            nextTick += every;
            if (nextTick < now) nextTick = now + every;
        }
        if (feed) {
            while (feed->written < std::min(feed->allowed, feed->data.size())) {
                const std::size_t want = std::min(feed->allowed, feed->data.size()) - feed->written;
                const ssize_t n = ::write(pty_.master(), feed->data.data() + feed->written, want);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN) break;
                    Fail("write to the pty: " + std::string(std::strerror(errno)));
                }
                if (feed->writeTimes) {
                    const Clock::time_point at = Clock::now();
                    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
                        (*feed->writeTimes)[feed->written + i] = at;
                }
                feed->written += static_cast<std::size_t>(n);
            }
        }
        if (done()) return true;
        now = Clock::now();
        if (now >= deadline) return false;

        const bool wantWrite = feed && feed->written < std::min(feed->allowed, feed->data.size());
        pollfd fds[2] = {{counter_->fd(), POLLIN, 0}, {pty_.master(), POLLOUT, 0}};
        const Clock::time_point wakeAt = std::min(deadline, tick ? nextTick : deadline);
        const auto wait = std::max<Clock::duration>(wakeAt - now, 0ns);
        const timespec ts{static_cast<time_t>(wait / 1s), static_cast<long>((wait % 1s) / 1ns)};
        if (::ppoll(fds, wantWrite ? 2 : 1, &ts, nullptr) < 0 && errno != EINTR) Fail("ppoll");
    }
}

void Harness::startQuilbe() {
    counter_->forgetMaps();
    quilbe_ = Spawn({"timeout", "600", o_.quilbe}, o_.logDir + "/quilbe.log");
    if (!pump([&] { return counter_->mapped().has_value(); }, 20s)) Fail("Quilbe's window did not appear");
    quilbePid_ = ChildOf(quilbe_);
    if (quilbePid_ < 0) Fail("cannot find Quilbe's process");
    window_ = std::to_string(counter_->mapped()->first);
}

// Keys for Quilbe's window, typed by xdotool with the window focused.
void Harness::quilbeKey(const std::string& keys) {
    if (RunTool({"xdotool", "windowfocus", "--sync", window_, "key", keys}, log_) != 0)
        Fail("xdotool could not press " + keys);
}

bool Harness::waitPort(bool open) {
    return pump([&] { return HasOpen(quilbePid_, ptyDev_) == open; }, 5s, nullptr, 20ms, [](Clock::time_point) {});
}

// Stop, the delay field, Start: as a user does it, by mouse and keys.
void Harness::setDelayAndStart(const char* delay) {
    quilbeKey("alt+t");
    if (!waitPort(false)) Fail("Stop did not close the port");
    // The middle of the delay field: group box at (216, 48), field at (96, 240) in it, 49 x 21.
    if (RunTool(
            {"xdotool", "mousemove", "--window", window_, "336", "298", "click", "1", "key", "ctrl+a", "type", delay},
            log_) != 0)
        Fail("xdotool could not set the delay");
    quilbeKey("alt+s");
    if (!waitPort(true)) Fail("Start did not open the port");
    if (!counter_->takeFocus()) Fail("the counting window did not get the focus");
    // The program repaints its window on losing the focus; that belongs to
    // the user's click elsewhere, not to the pacing measured next.
    pump([] { return false; }, 300ms);
}

// Writes the whole text at once; returns chars/s from the first write to the
// last character received, 0 when the text did not come through intact.
double Harness::typeBurst(const std::string& text, const std::function<void()>& sample) {
    counter_->expect(text);
    Feed feed{text, text.size()};
    const Clock::time_point t0 = Clock::now();
    // Ample at the slowest rate the targets allow.
    const auto limit = 30s + std::chrono::seconds(text.size() / 5000);
    const bool ok = pump([&] { return counter_->received() >= text.size(); }, limit, &feed, 100ms,
                         [&](Clock::time_point) {
                             if (sample) sample();
                         });
    if (!ok || counter_->mismatches() != 0) {
        int waiting = -1;
        ::ioctl(pty_.slave(), FIONREAD, &waiting);
        Note("burst: %zu of %zu received, %zu wrong, %zu written, %d bytes waiting in the pty", counter_->received(),
             text.size(), counter_->mismatches(), feed.written, waiting);
        return 0;
    }
    return static_cast<double>(text.size()) / bench::Seconds(counter_->time(text.size() - 1) - t0);
}

double Harness::typeWithXdotool(const std::string& text) {
    const std::string file = o_.logDir + "/xdotool-text.txt";
    std::ofstream(file, std::ios::binary) << text;
    counter_->expect(text);
    const double xvfbCpu0 = CpuMs(xvfbPid_);
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = Spawn({"timeout", "300", "xdotool", "type", "--delay", "0", "--file", file}, log_);
    const bool ok = pump([&] { return counter_->received() >= text.size(); }, 300s);
    const Clock::time_point t1 = ok ? counter_->time(text.size() - 1) : Clock::now();
    const double xvfbCpu = CpuMs(xvfbPid_) - xvfbCpu0;
    if (!WaitExit(pid, 10s)) End(pid);
    if (!ok || counter_->mismatches() != 0) {
        Note("xdotool: %zu of %zu received, %zu wrong", counter_->received(), text.size(), counter_->mismatches());
        return 0;
    }
    Note("xdotool: X server busy %.0f %% of the run", 100.0 * xvfbCpu / Ms(t1 - t0));
    return static_cast<double>(text.size()) / bench::Seconds(t1 - t0);
}

void Harness::startup() {
    const int runs = o_.quick ? 3 : 11;
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        counter_->forgetMaps();
        const Clock::time_point t0 = Clock::now();
        const pid_t pid = Spawn({"timeout", "60", o_.quilbe}, o_.logDir + "/quilbe-startup.log");
        const bool shown = pump([&] { return counter_->mapped().has_value(); }, 20s);
        End(pid);
        if (!shown) Fail("Quilbe's window did not appear");
        if (i > 0) times.push_back(Ms(counter_->mapped()->second - t0)); // the first run only warms caches
    }
    const double median = bench::Quantile(times, 0.5);
    Note("start-up, %d runs: min %.1f, median %.1f, max %.1f ms", runs, bench::Min(times), median, bench::Max(times));
    row("start-up, process start -> window mapped (median of " + std::to_string(runs) + ")", Fmt("%.0f ms", median),
        "<= 300 ms", bench::Verdict(median <= 300));
}

// CPU of the program over an idle stretch, in % of one core.
double Harness::idle(const char* how) {
    const double cpu0 = CpuMs(quilbePid_);
    const Clock::time_point t0 = Clock::now();
    pump([] { return false; }, o_.quick ? 3s : 10s);
    const double cpu = CpuMs(quilbePid_) - cpu0;
    const double wall = Ms(Clock::now() - t0);
    Note("idle, %s: %.2f ms CPU in %.0f ms", how, cpu, wall);
    return 100.0 * cpu / wall;
}

void Harness::comparison() {
    const std::size_t n = o_.quick ? 5'000 : 50'000;
    const std::string text = bench::SampleText(n, 11);
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int i = 0; i < 3; ++i) {
        const double xvfbCpu0 = CpuMs(xvfbPid_);
        const double quilbeCpu0 = CpuMs(quilbePid_);
        const Clock::time_point t0 = Clock::now();
        ours.push_back(typeBurst(text));
        const double wall = Ms(Clock::now() - t0);
        Note("Quilbe: %.0f chars/s; busy: Quilbe %.0f %%, X server %.0f %% of the run", ours.back(),
             100.0 * (CpuMs(quilbePid_) - quilbeCpu0) / wall, 100.0 * (CpuMs(xvfbPid_) - xvfbCpu0) / wall);
        theirs.push_back(typeWithXdotool(text));
        Note("xdotool: %.0f chars/s", theirs.back());
    }
    const double q = bench::Quantile(ours, 0.5);
    const double x = bench::Quantile(theirs, 0.5);
    row("end to end on X11, " + std::to_string(n) + " chars at once, median of 3", Fmt("%.0f chars/s", q),
        ">= 11,520 chars/s", bench::Verdict(q >= 11'520));
    row("xdotool type --delay 0, same text, same client, median of 3", Fmt("%.0f chars/s", x), "(reference)", "info");
    const double ratio = x > 0 ? q / x : 0;
    row("Quilbe / xdotool", Fmt("%.2f x", ratio), ">= 1.5 x", bench::Verdict(ratio >= 1.5));
}

void Harness::megabyte() {
    const std::size_t n = o_.quick ? 100'000 : 1'000'000;
    const std::string text = bench::SampleText(n, 5);
    std::vector<std::pair<std::size_t, double>> rss; // (chars received, MB)
    const double before = MemoryMb(quilbePid_, "VmRSS");
    const double rate = typeBurst(text, [&] { rss.emplace_back(counter_->received(), MemoryMb(quilbePid_, "VmRSS")); });
    if (rate == 0 || rss.size() < 4) Fail("the megabyte did not come through");
    // Flat: what the program holds once typing is under way does not grow with
    // the text. Compare the first tenth of the run with the rest.
    const std::size_t tenth = std::max<std::size_t>(1, rss.size() / 10);
    double early = 0;
    double late = 0;
    for (std::size_t i = 0; i < rss.size(); ++i) {
        double& part = i < tenth ? early : late;
        part = std::max(part, rss[i].second);
    }
    // The kernel updates the high-water mark lazily; the samples may be higher.
    const double hwm = std::max({MemoryMb(quilbePid_, "VmHWM"), early, late});
    Note("1 MB: %.0f chars/s; RSS before %.1f MB, max in first tenth %.1f MB, max after %.1f MB, peak %.1f MB", rate,
         before, early, late, hwm);
    for (std::size_t i = 0; i < rss.size(); i += std::max<std::size_t>(1, rss.size() / 8))
        Note("  at %7zu chars: %.1f MB", rss[i].first, rss[i].second);
    row("end to end on X11, " + std::to_string(n) + " chars at once", Fmt("%.0f chars/s", rate), ">= 11,520 chars/s",
        bench::Verdict(rate >= 11'520));
    row("peak resident size typing " + std::to_string(n) + " chars (VmHWM and samples every 100 ms)",
        Fmt("%.1f MB", hwm), "<= 60 MB", bench::Verdict(hwm <= 60));
    row("resident size growth after the first tenth of that run", Fmt("%+.2f MB", late - early), "flat",
        bench::Verdict(late - early <= 1.0));
}

// 115200 baud, 8N1: 11,520 bytes a second, written every millisecond as they
// would come off the line.
void Harness::paced() {
    constexpr double kRate = 11'520;
    const double seconds = o_.quick ? 3 : 10;
    const auto n = static_cast<std::size_t>(kRate * seconds);
    const std::string text = bench::SampleText(n, 9);
    std::vector<Clock::time_point> written(n);
    counter_->expect(text);
    Feed feed{text, 0, 0, &written};
    const Clock::time_point t0 = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 30));
    const bool ok = pump([&] { return counter_->received() >= n; }, limit, &feed, 1ms,
                         [&](Clock::time_point now) {
                             feed.allowed = std::min(n, static_cast<std::size_t>(bench::Seconds(now - t0) * kRate));
                         });
    if (!ok || counter_->mismatches() != 0) {
        row("end to end on X11 at 115200 baud", "text did not come through", "no growing backlog", "MISSED");
        return;
    }
    // Lag of each character: from the write that carried it to its arrival.
    std::vector<double> lag(n);
    for (std::size_t i = 0; i < n; ++i) lag[i] = Ms(counter_->time(i) - written[i]);
    const auto second = static_cast<std::size_t>(kRate);
    const auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += lag[i];
        return sum / static_cast<double>(to - from);
    };
    const double first = mean(0, second);
    const double last = mean(n - second, n);
    const double worst = bench::Max(lag);
    Note("115200 baud for %.0f s: lag p50 %.2f, p99 %.2f, max %.2f ms; mean lag first second %.3f, last second %.3f ms",
         seconds, bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), worst, first, last);
    row(Fmt("end to end on X11 at 115200 baud for %.0f s", seconds) + ": lag byte written -> key press at the client",
        Fmt("p99 %.2f ms, max %.2f ms; mean first s %.2f ms, last s %.2f ms", bench::Quantile(lag, 0.99), worst, first,
            last),
        "keeps up, no growing backlog", bench::Verdict(worst <= 50 && last <= first + 2));
}

// Single bytes, each after the previous one has arrived: up to the X client.
void Harness::latency() {
    const std::size_t n = o_.quick ? 2'000 : 10'000;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    counter_->expect(text);
    std::vector<double> lat;
    for (std::size_t i = 0; i < n; ++i) {
        pump([] { return false; }, 500us);
        const Clock::time_point t0 = Clock::now();
        if (::write(pty_.master(), &text[i], 1) != 1) Fail("write to the pty");
        if (!pump([&] { return counter_->received() > i; }, 5s)) Fail("a single byte did not arrive");
        lat.push_back(Ms(counter_->time(i) - t0));
    }
    Note("latency to the X client: min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f ms", bench::Min(lat),
         bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.9), bench::Quantile(lat, 0.99), bench::Max(lat));
    row("latency, pty write -> key press at the X client, p50 (" + std::to_string(n) + " bytes)",
        Fmt("%.3f ms", bench::Quantile(lat, 0.5)), "(the in-process figure holds the target)", "info");
    row("latency, pty write -> key press at the X client, p99", Fmt("%.3f ms", bench::Quantile(lat, 0.99)),
        "(the in-process figure holds the target)", "info");
}

void Harness::pacing(int delay, std::size_t chars, bool withCpu) {
    setDelayAndStart(std::to_string(delay).c_str());
    const std::string text = bench::SampleText(chars, 13);
    counter_->expect(text);
    const double cpu0 = CpuMs(quilbePid_);
    const Clock::time_point t0 = Clock::now();
    Feed feed{text, text.size()};
    // At each arrival, how long the program, the X server and this harness
    // have so far stood ready to run without a processor (other load had it).
    std::vector<double> queued(chars + 1, 0);
    const auto queuedNow = [&] {
        return RunQueueWaitMs(quilbePid_) + RunQueueWaitMs(xvfbPid_) + RunQueueWaitMs(::getpid());
    };
    queued[0] = queuedNow();
    std::size_t sampled = 0;
    const bool ok = pump(
        [&] {
            for (; sampled < counter_->received(); ++sampled) queued[sampled + 1] = queuedNow();
            return counter_->received() >= chars;
        },
        std::chrono::milliseconds(static_cast<long>(chars) * delay) + 20s, &feed);
    const double cpu = CpuMs(quilbePid_) - cpu0;
    if (!ok || counter_->mismatches() != 0) Fail("the paced text did not come through");
    const double wall = Ms(counter_->time(chars - 1) - t0);
    std::vector<double> gaps;
    Clock::time_point previous = t0; // the pause comes before the first character too
    for (std::size_t i = 0; i < chars; ++i) {
        gaps.push_back(Ms(counter_->time(i) - previous));
        previous = counter_->time(i);
    }
    std::vector<double> over;
    for (const double g : gaps) over.push_back(g - delay);
    const double least = bench::Min(gaps);
    const double p99 = bench::Quantile(over, 0.99);
    const auto below = std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g < delay; });
    // The program's pause goes by a millisecond counter, so an interval may
    // fall short of the delay by up to 1 ms (one tick). A character that
    // arrives late shortens the next interval by as much: an interval short
    // by d > 1 ms, or long by d > 3 ms, counts as load's doing when the
    // processes stood waiting for a processor at least d - 1 ms in the
    // interval before it, or in it.
    std::size_t shortBeyondTick = 0;
    std::size_t shortByLoad = 0;
    std::size_t longByLoad = 0;
    std::size_t long_ = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const double waited = queued[i + 1] - queued[i];
        const double waitedBefore = i > 0 ? queued[i] - queued[i - 1] : 0;
        if (gaps[i] < delay - 1) {
            ++shortBeyondTick;
            if (waitedBefore >= delay - gaps[i] - 1) ++shortByLoad;
        }
        if (gaps[i] > delay + 3) {
            ++long_;
            if (waited >= gaps[i] - delay - 1) ++longByLoad;
        }
        if (gaps[i] < delay || gaps[i] > delay + 3)
            Note("  interval %zu: %.3f ms; waiting for a processor: %.3f ms in it, %.3f ms in the one before", i,
                 gaps[i], waited, waitedBefore);
    }
    Note("delay %d: %td intervals below the delay, %zu by more than 1 ms, %zu of those after a wait for a "
         "processor; %zu over the delay by more than 3 ms, %zu of them with such a wait",
         delay, below, shortBeyondTick, shortByLoad, long_, longByLoad);
    // The same intervals by the server's clock, which leaves out the delivery
    // to our client; whole milliseconds only.
    std::uint32_t leastServer = UINT32_MAX;
    for (std::size_t i = 1; i < chars; ++i)
        leastServer = std::min(leastServer, counter_->serverTime(i) - counter_->serverTime(i - 1));
    Note("delay %d, %zu chars: intervals min %.3f, p50 %.3f, max %.3f ms; %td below the delay; shortest by the "
         "X server's clock %u ms",
         delay, chars, least, bench::Quantile(gaps, 0.5), bench::Max(gaps), below, leastServer);
    row(Fmt("pacing at delay %d, at the X client: shortest interval (%zu chars)", delay, chars),
        Fmt("%.3f ms (%td of %zu below, %zu by more than 1 ms, %zu of those after a wait for a processor; "
            "X server's ms clock: %u ms)",
            least, below, chars, shortBeyondTick, shortByLoad, leastServer),
        Fmt(">= %d ms", delay), bench::Verdict(least >= delay));
    row(Fmt("pacing at delay %d: p99 overshoot", delay),
        Fmt("%.3f ms (%zu over 3 ms, %zu of them with a wait for a processor)", p99, long_, longByLoad), "<= 3 ms",
        bench::Verdict(p99 <= 3));
    if (withCpu) {
        const double percent = 100.0 * cpu / wall;
        row(Fmt("CPU typing %zu chars at delay %d", chars, delay),
            Fmt("%.3f %% (%.1f ms in %.1f s)", percent, cpu, wall / 1000), "<= 1 % of one core",
            bench::Verdict(percent <= 1));
    }
}

int Harness::run() {
    if (RunTool({"setxkbmap", "us"}, log_) != 0) Fail("setxkbmap us failed");
    counter_ = std::make_unique<Counter>(xvfb_.display); // the keymap as set now

    Note("start-up");
    startup();

    startQuilbe();
    // With its window focused, the landing field's cursor blinks: Qt repaints
    // it twice a second, port open or not. The stretch with the port closed
    // shows what that costs alone.
    Note("idle");
    if (RunTool({"xdotool", "windowfocus", "--sync", window_}, log_) != 0) Fail("xdotool could not focus Quilbe");
    const double closed = idle("port closed, window focused");
    quilbeKey("alt+s");
    if (!waitPort(true)) Fail("Start did not open the port (see quilbe.log)");
    const double focused = idle("port open, window focused");
    if (!counter_->takeFocus()) Fail("the counting window did not get the focus");
    const double elsewhere = idle("port open, another window focused");
    const std::string seconds = o_.quick ? "3 s" : "10 s";
    row("CPU, port open, no data, typing into another window (" + seconds + ")", Fmt("%.3f %%", elsewhere),
        "<= 0.1 % of one core", bench::Verdict(elsewhere <= 0.1));
    row("CPU, port open, no data, own window focused, cursor blinking (" + seconds + ")",
        Fmt("%.3f %% (port closed, same window: %.3f %%)", focused, closed), "<= 0.1 % of one core",
        bench::Verdict(focused <= 0.1));

    Note("Quilbe and xdotool, same text");
    comparison();
    Note("a megabyte");
    megabyte();
    Note("115200 baud");
    paced();
    Note("single bytes");
    latency();
    Note("pacing");
    pacing(50, o_.quick ? 20 : 100, false);
    pacing(500, o_.quick ? 4 : 20, true);
    quilbeKey("alt+t");
    return missed_ == 0 ? 0 : 1;
}

// The device file must be ours to cover: inside a mount namespace other than
// the one bench/in-namespace.sh was started in, a plain file under a /dev of
// our own, never a real serial line.
void CheckDevice(const std::string& device) {
    char mine[64] = {};
    const char* outer = std::getenv("QUILBE_BENCH_OUTER_MNT");
    if (::readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) < 0 || outer == nullptr || std::strcmp(mine, outer) == 0)
        Fail("not in a private mount namespace: run this through bench/in-namespace.sh (scripts/bench does)");
    struct stat st {};
    if (::lstat(device.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        Fail(device + " must be an empty regular file to bind the pseudo-terminal onto");
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--quick")
            o.quick = true;
        else if (i + 1 < argc && a == "--quilbe")
            o.quilbe = argv[++i];
        else if (i + 1 < argc && a == "--device")
            o.device = argv[++i];
        else if (i + 1 < argc && a == "--log")
            o.logDir = argv[++i];
    }
    if (o.quilbe.empty() || o.device.empty() || o.logDir.empty()) {
        std::fprintf(stderr, "usage: bench_x11 --quilbe PROGRAM --device FILE --log DIR [--quick]\n");
        return 2;
    }
    try {
        CheckDevice(o.device);
        // Our own time stamps should not wait behind other load on the
        // machine; what we start runs at the normal priority again.
        if (::setpriority(PRIO_PROCESS, 0, -10) != 0) Note("running at normal priority (%s)", std::strerror(errno));
        testsupport::Pty pty;
        if (::mount(pty.path().c_str(), o.device.c_str(), nullptr, MS_BIND, nullptr) != 0)
            Fail("cannot bind " + pty.path() + " onto " + o.device + ": " + std::strerror(errno));
        Xvfb xvfb = StartXvfb(o.logDir + "/xvfb.log");
        ::setenv("DISPLAY", xvfb.display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
        Harness harness(o, pty, std::move(xvfb));
        const int rc = harness.run();
        ::umount(o.device.c_str());
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_x11: %s\n", e.what());
        return 2;
    }
}
