// SPDX-License-Identifier: MIT
#include "x11/Harness.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

// Starts the program under test, works its window through xdotool and measures how fast text given
// to the pty, or to xdotool, arrives as key presses at our client. The waits for such arrivals go
// through pump(), which drains X events, feeds the pty and tests a condition in turn on one
// thread. counter_ must be set before pump() runs, and expect() must come before the text is sent.
// startQuilbe() has to precede the steps that work the program, since it fills in the pid and
// window id they use. A typing rate of 0 stands for a failed run.
Harness::Harness(const Options& options, testsupport::Pty& pty, Xvfb xvfb)
    : o_(options), pty_(pty), xvfb_(std::move(xvfb)), log_(o_.logDir + "/x11-tools.log") {
    struct stat st {};
    if (::stat(pty_.path().c_str(), &st) != 0) Fail("cannot stat " + pty_.path());
    ptyDev_ = st.st_rdev;
    xvfbPid_ = xvfb_.pid();
}

Harness::~Harness() {
    // The program goes first, then our client; xvfb_ is a member and is destroyed after this body,
    // so the server outlives both of its clients.
    End(quilbe_);
    counter_.reset();
}

bool Harness::pump(const std::function<bool()>& done, Clock::duration limit, Feed* feed, Clock::duration every,
                   const std::function<void(Clock::time_point)>& tick) {
    const Clock::time_point deadline = Clock::now() + limit;
    Clock::time_point nextTick = Clock::now() + every;
    for (;;) {
        counter_->drain();
        Clock::time_point now = Clock::now();
        if (tick && now >= nextTick) {
            tick(now);
            // Ticks keep to their grid unless a whole period was lost. With `every` at 1 ms and a
            // tick due at 5.0, handling it at 5.3 leaves the next at 6.0, while handling it at 8.4
            // moves the next to 9.4 instead of making up the missed ones in a burst.
            nextTick += every;
            if (nextTick < now) nextTick = now + every;
        }
        if (feed) {
            while (feed->written < std::min(feed->allowed, feed->data.size())) {
                const std::size_t want = std::min(feed->allowed, feed->data.size()) - feed->written;
                const ssize_t n = ::write(pty_.master(), feed->data.data() + feed->written, want);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // The pty takes no more for now. Leaving the loop lets X events be drained,
                    // and POLLOUT below wakes us when there is room again.
                    if (errno == EAGAIN) break;
                    Fail("write to the pty: " + std::string(std::strerror(errno)));
                }
                if (feed->writeTimes) {
                    // One write may carry many bytes, and they all get the same time. The vector
                    // must already have an entry for each byte of the data, as it is indexed
                    // without growing.
                    const Clock::time_point at = Clock::now();
                    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
                        (*feed->writeTimes)[feed->written + i] = at;
                }
                feed->written += static_cast<std::size_t>(n);
            }
        }
        // Tested before the deadline, so a condition met in the last turn still counts, and even a
        // limit of zero gives it one try.
        if (done()) return true;
        now = Clock::now();
        if (now >= deadline) return false;

        // POLLOUT is asked for only while bytes may be written. A pty with room is ready at once,
        // and polling it with nothing to send would make this loop spin.
        const bool wantWrite = feed && feed->written < std::min(feed->allowed, feed->data.size());
        pollfd fds[2] = {{counter_->fd(), POLLIN, 0}, {pty_.master(), POLLOUT, 0}};
        const Clock::time_point wakeAt = std::min(deadline, tick ? nextTick : deadline);
        // A tick may already be overdue here, and ppoll rejects a negative time, so the wait stops
        // at zero.
        const auto wait = std::max<Clock::duration>(wakeAt - now, 0ns);
        const timespec ts{static_cast<time_t>(wait / 1s), static_cast<long>((wait % 1s) / 1ns)};
        if (::ppoll(fds, wantWrite ? 2 : 1, &ts, nullptr) < 0 && errno != EINTR) Fail("ppoll");
    }
}

void Harness::startQuilbe() {
    // An earlier window may still be noted; without this the wait below could end at once with the
    // wrong id.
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
    // Opening or closing the port need not cause an X event. The empty tick wakes the loop every
    // 20 ms so that the condition is tested again.
    return pump([&] { return HasOpen(quilbePid_, ptyDev_) == open; }, 5s, nullptr, 20ms, [](Clock::time_point) {});
}

// Stop, the delay field, Start: as a user does it, by mouse and keys.
void Harness::setDelayAndStart(const char* delay) {
    // Each key is followed by a wait for its effect on the port, so the steps cannot overtake each
    // other. The click between them lands at 216 + 96 + 24 = 336 across and 48 + 240 + 10 = 298
    // down.
    quilbeKey("alt+t");
    if (!waitPort(false)) Fail("Stop did not close the port");
    // The middle of the delay field: group box at (216, 48), field at (96, 240) in it, 49 x 21.
    if (RunTool(
            {"xdotool", "mousemove", "--window", window_, "336", "298", "click", "1", "key", "ctrl+a", "type", delay},
            log_) != 0)
        Fail("xdotool could not set the delay");
    quilbeKey("alt+s");
    if (!waitPort(true)) Fail("Start did not open the port");
    // The keys above left the focus on the program's window; the typed text reaches our client
    // only once it has the focus back.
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
        // Stays -1 if the ioctl fails. Otherwise it tells bytes the program has not yet read from
        // those it read but did not type.
        int waiting = -1;
        ::ioctl(pty_.slave(), FIONREAD, &waiting);
        Note("burst: %zu of %zu received, %zu wrong, %zu written, %d bytes waiting in the pty", counter_->received(),
             text.size(), counter_->mismatches(), feed.written, waiting);
        return 0;
    }
    // The last character's index is size() - 1, so the text must not be empty.
    return static_cast<double>(text.size()) / bench::Seconds(counter_->time(text.size() - 1) - t0);
}

double Harness::typeWithXdotool(const std::string& text) {
    const std::string file = o_.logDir + "/xdotool-text.txt";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before xdotool opens it.
    std::ofstream(file, std::ios::binary) << text;
    counter_->expect(text);
    const double xvfbCpu0 = CpuMs(xvfbPid_);
    // Taken before the spawn, so xdotool's own start-up counts in its rate.
    const Clock::time_point t0 = Clock::now();
    const pid_t pid = Spawn({"timeout", "300", "xdotool", "type", "--delay", "0", "--file", file}, log_);
    const bool ok = pump([&] { return counter_->received() >= text.size(); }, 300s);
    const Clock::time_point t1 = ok ? counter_->time(text.size() - 1) : Clock::now();
    const double xvfbCpu = CpuMs(xvfbPid_) - xvfbCpu0;
    // The last character can arrive before xdotool has exited; waiting here keeps it from running
    // on into the next measurement.
    if (!WaitExit(pid, 10s)) End(pid);
    if (!ok || counter_->mismatches() != 0) {
        Note("xdotool: %zu of %zu received, %zu wrong", counter_->received(), text.size(), counter_->mismatches());
        return 0;
    }
    Note("xdotool: X server busy %.0f %% of the run", 100.0 * xvfbCpu / Ms(t1 - t0));
    return static_cast<double>(text.size()) / bench::Seconds(t1 - t0);
}

} // namespace bench::x11
