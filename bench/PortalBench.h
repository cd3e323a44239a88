// SPDX-License-Identifier: MIT
// What the GNOME and KDE harnesses measure alike on a desktop of the tests:
// our portal backend typing into wev, beside a bare client that awaits each
// call (the tests' own PortalDriver: per character one keysym press and one
// release, each call's answer awaited before the next, nothing else), in
// alternating rounds of the same text on the same desktop; the calls each
// makes per character, counted on the bus; and whether the compositor puts a
// keysym at its level by itself (Shift, AltGr) when no modifier is sent.
#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <systemd/sd-bus.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DesktopWev.h"
#include "LogText.h"
#include "PortalDriver.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/portal/PortalKeyboard.h"
#include "platform/vcl/DescriptorWatch.h"

namespace bench {

using namespace std::chrono_literals;

struct PortalDesktop {
    std::string name; // "GNOME us"
    std::string busAddress;
    std::string socketPath;
    std::vector<std::string> environment;
    // The text wev shows.
    std::function<std::string(const testsupport::DesktopWev&)> text;
};

// Counts the clients' NotifyKeyboardKeysym calls to the portal on the bus
// while it lives (not the portal's own to its backend and on to the
// compositor): a monitor connection of its own, read on a thread of its own.
class KeysymCallCounter {
    static constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";

public:
    explicit KeysymCallCounter(const std::string& address) {
        int r = sd_bus_new(&bus_);
        if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0) r = sd_bus_set_monitor(bus_, 1);
        if (r >= 0) r = sd_bus_start(bus_);
        sd_bus_message* m = nullptr;
        if (r >= 0)
            r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
        if (r >= 0)
            r = sd_bus_message_append(m, "asu", 1,
                                      "type='method_call',interface='org.freedesktop.portal.RemoteDesktop',"
                                      "member='NotifyKeyboardKeysym'",
                                      0u);
        if (r >= 0) r = sd_bus_call(bus_, m, 5'000'000, nullptr, nullptr);
        sd_bus_message_unref(m);
        if (r < 0) {
            Note("no call counter: %s", std::strerror(-r));
            return;
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                sd_bus_message* msg = nullptr;
                const int p = sd_bus_process(bus_, &msg);
                if (msg && sd_bus_message_is_method_call(msg, kInterface, "NotifyKeyboardKeysym")) ++calls_;
                sd_bus_message_unref(msg);
                if (p < 0) break;
                if (p == 0) sd_bus_wait(bus_, 50'000);
            }
        });
    }
    ~KeysymCallCounter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    KeysymCallCounter(const KeysymCallCounter&) = delete;
    KeysymCallCounter& operator=(const KeysymCallCounter&) = delete;

    bool counting() const { return thread_.joinable(); }
    // The calls seen so far; the monitor may lag the call by a moment.
    long calls() const { return calls_; }

private:
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> calls_{0};
};

// Seconds from `from` until wev shows all of `text`; negative when it did not
// (what came is in `got`). Done when all came, or nothing more for 5 s.
inline double WaitWevText(const PortalDesktop& d, const testsupport::DesktopWev& wev, const std::string& text,
                          Clock::time_point from, std::string& got) {
    std::size_t seen = 0;
    auto lastChange = Clock::now();
    testsupport::PollUntil(
        [&] {
            got = d.text(wev);
            if (got.size() != seen) lastChange = Clock::now();
            seen = got.size();
            return seen >= text.size() || Clock::now() - lastChange > 5s;
        },
        300s);
    return got == text ? Seconds(Clock::now() - from) : -1;
}

// One round of either client: chars/s into a fresh wev, negative when wev
// did not see the text exactly (`got` then says what it saw); the keysym
// calls of the round per character when `counter` is given.
struct Round {
    double rate = -1;
    double callsPerChar = 0;
    double cpuUsPerChar = 0; // of the sending thread, while it sends

    std::string got;
    std::string failure;
};

inline double ThreadCpuUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

inline std::optional<testsupport::DesktopWev> FreshWev(const PortalDesktop& d, std::string& why) {
    return testsupport::DesktopWev::Start(d.environment, {}, why);
}

// Waits as the window does while the backend waits for the desktop: Qt's
// event loop, woken by a watch on the descriptor that goes once it fired, or
// by a timer at the longest wait (TForm1::WaitForDesktop and
// vcl::TApplication::WaitAndProcessMessages). Needs a QCoreApplication.
class EventLoopKeeper {
public:
    bool wait(int fd, std::int32_t maxWaitMs) {
        const bool own = fd >= 0 && !watch_;
        if (own) watch_ = std::make_unique<vcl::TDescriptorWatch>(fd, [this] { watch_.reset(); });
        if (maxWaitMs <= 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        } else {
            timer_.start(maxWaitMs);
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            timer_.stop();
        }
        if (own) watch_.reset();
        return true;
    }

private:
    std::unique_ptr<vcl::TDescriptorWatch> watch_;
    QTimer timer_;
};

inline Round OurRound(const PortalDesktop& d, const std::string& text, const KeysymCallCounter* counter = nullptr,
                      EventLoopKeeper* keeper = nullptr) {
    Round out;
    std::optional<testsupport::DesktopWev> wev = FreshWev(d, out.failure);
    if (!wev) return out;
    try {
        keyboard::PortalOptions options;
        options.busAddress = d.busAddress;
        options.waylandDisplay = d.socketPath;
        if (keeper) options.keepWaiting = [keeper](int fd, std::int32_t ms) { return keeper->wait(fd, ms); };
        std::unique_ptr<keys::Keyboard> keyboard = keyboard::CreatePortalKeyboard(options);
        std::this_thread::sleep_for(std::chrono::milliseconds(keyboard->msUntilReady()) + 100ms);
        const long before = counter ? counter->calls() : 0;
        const double cpuFrom = ThreadCpuUs();
        const auto from = Clock::now();
        for (const char c : text) {
            const auto ch = static_cast<unsigned char>(c);
            const keys::CharEvents events = keys::charEvents(ch, keyboard->keyScan(ch));
            keyboard->send({events.begin(), events.end()});
        }
        out.cpuUsPerChar = (ThreadCpuUs() - cpuFrom) / static_cast<double>(text.size());
        const double seen = WaitWevText(d, *wev, text, from, out.got);
        if (counter)
            out.callsPerChar = static_cast<double>(counter->calls() - before) / static_cast<double>(text.size());
        if (seen > 0) out.rate = static_cast<double>(text.size()) / seen;
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

// The bare client's session, started and warmed up as ours is (a Shift press
// and release, then a pause: a fresh device may lose its first keys).
inline std::optional<testsupport::PortalDriver> BareClient(const PortalDesktop& d, std::string& why) {
    std::optional<testsupport::PortalDriver> driver = testsupport::PortalDriver::Connect(d.busAddress, why);
    if (!driver || !driver->startKeyboardSession(why) || !driver->type(U"\xffe1", why)) return std::nullopt;
    std::this_thread::sleep_for(400ms);
    return driver;
}

// `keysyms` are what the bare client sends for `text`: for Latin-1 text the
// characters themselves.
inline Round BareRound(const PortalDesktop& d, const std::string& text, const std::u32string& keysyms,
                       const KeysymCallCounter* counter = nullptr) {
    Round out;
    std::optional<testsupport::DesktopWev> wev = FreshWev(d, out.failure);
    if (!wev) return out;
    std::optional<testsupport::PortalDriver> driver = BareClient(d, out.failure);
    if (!driver) return out;
    const long before = counter ? counter->calls() : 0;
    const double cpuFrom = ThreadCpuUs();
    const auto from = Clock::now();
    if (!driver->type(keysyms, out.failure)) return out;
    out.cpuUsPerChar = (ThreadCpuUs() - cpuFrom) / static_cast<double>(text.size());
    const double seen = WaitWevText(d, *wev, text, from, out.got);
    if (counter) out.callsPerChar = static_cast<double>(counter->calls() - before) / static_cast<double>(text.size());
    if (seen > 0) out.rate = static_cast<double>(text.size()) / seen;
    return out;
}

inline std::u32string Latin1Keysyms(const std::string& text) {
    std::u32string out;
    for (const char c : text) out += static_cast<char32_t>(static_cast<unsigned char>(c));
    return out;
}

inline std::string Latin1ToUtf8(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

// What wev saw of `text` when it was not all: how much, from where on it
// differs, and whether it kept the order (nothing but keys lost).
inline std::string Said(const Round& r, const std::string& text) {
    if (!r.failure.empty()) return "failed: " + r.failure;
    std::size_t first = 0;
    while (first < r.got.size() && first < text.size() && r.got[first] == text[first]) ++first;
    std::size_t at = 0;
    for (const char c : text)
        if (at < r.got.size() && r.got[at] == c) ++at;
    const std::size_t from = first > 8 ? first - 8 : 0;
    return Fmt("wev got %zu of %zu, the first difference at %zu (sent \"%s\", seen \"%s\"); %s", r.got.size(),
               text.size(), first, text.substr(from, 24).c_str(), r.got.substr(from, 24).c_str(),
               at == r.got.size() ? "in order, some lost" : "in another order or twice");
}

// Our rate beside the bare awaited client's: `rounds` alternating rounds of
// each, ours alone and ours waiting through an event loop as in the window,
// the median of each; then one round of each counted on the bus.
inline void CompareWithBareClient(const PortalDesktop& d, std::size_t n, int rounds) {
    const std::string text = SampleText(n, 7, kAlphanumeric);
    const std::u32string keysyms = Latin1Keysyms(text);
    std::vector<double> ours, looped, bare;
    std::vector<double> ourCpu, loopedCpu, bareCpu;
    const auto keep = [&](const char* who, const Round& r, std::vector<double>& into) {
        if (r.rate > 0)
            into.push_back(r.rate);
        else
            Note("%s: %s: %s", d.name.c_str(), who, Said(r, text).c_str());
    };
    for (int i = 0; i < rounds; ++i) {
        EventLoopKeeper keeper;
        const Round o = OurRound(d, text);
        const Round l = OurRound(d, text, nullptr, &keeper);
        const Round b = BareRound(d, text, keysyms);
        Note("%s round %d: ours %.0f chars/s, through an event loop %.0f, bare awaited client %.0f", d.name.c_str(),
             i + 1, o.rate, l.rate, b.rate);
        keep("ours", o, ours);
        keep("ours through an event loop", l, looped);
        keep("bare client", b, bare);
        ourCpu.push_back(o.cpuUsPerChar);
        loopedCpu.push_back(l.cpuUsPerChar);
        bareCpu.push_back(b.cpuUsPerChar);
    }
    const double theirs = Quantile(bare, 0.5);
    const auto ourRows = [&](const std::string& what, const std::vector<double>& rates) {
        const double our = Quantile(rates, 0.5);
        Row(d.name + ": " + what + " into wev, delay 0 (median of rounds, all characters in order)",
            rates.empty() ? std::string("no round complete")
                          : Fmt("%.0f chars/s (%zu chars, %zu of %d rounds complete)", our, n, rates.size(), rounds),
            "all characters in order, >= 960 chars/s where the desktop allows",
            rates.size() == static_cast<std::size_t>(rounds) ? (our >= 960 ? "met" : "info") : "MISSED");
        if (!rates.empty() && !bare.empty()) {
            const double share = 100.0 * our / theirs;
            Row(d.name + ": " + what + ": share of the bare awaited client's rate", Fmt("%.0f %%", share), ">= 90 %",
                Verdict(share >= 90));
        }
    };
    Row(d.name + ": bare client awaiting each call (keysym press + release per character)",
        bare.empty() ? std::string("no round complete")
                     : Fmt("%.0f chars/s (%zu chars, %zu of %d rounds complete)", theirs, n, bare.size(), rounds),
        "-", "info");
    ourRows("our portal backend", ours);
    ourRows("our portal backend waiting through an event loop as the window's", looped);
    Row(d.name + ": CPU time of the sending thread per character: ours, through an event loop, bare client (median)",
        Fmt("%.0f us, %.0f us, %.0f us", Quantile(ourCpu, 0.5), Quantile(loopedCpu, 0.5), Quantile(bareCpu, 0.5)), "-",
        "info");

    // The calls each makes per character, counted on the bus in a round of
    // their own (the monitor is not in the timed rounds).
    KeysymCallCounter counter(d.busAddress);
    if (!counter.counting()) return;
    const std::string shortText = text.substr(0, std::min<std::size_t>(n, 300));
    const Round o = OurRound(d, shortText, &counter);
    std::this_thread::sleep_for(300ms);
    const Round b = BareRound(d, shortText, Latin1Keysyms(shortText), &counter);
    std::this_thread::sleep_for(300ms);
    Row(d.name + ": keysym calls per character (letters of both cases, digits): ours, bare client",
        Fmt("%.2f, %.2f", o.callsPerChar, b.callsPerChar), "-", "info");
}

// Whether the compositor puts each keysym at its level itself: the bare
// client sends the keysyms of `text` with no modifier, and wev shows what
// came. `shiftLevel`: characters whose keysym is on a Shift level (ours
// relies on the compositor for them); `otherLevel`: beyond Shift (AltGr),
// which ours never sends (for information).
inline void ProbeLevels(const PortalDesktop& d, const std::string& shiftLevel, const std::string& otherLevel) {
    for (const bool shift : {true, false}) {
        const std::string& sent = shift ? shiftLevel : otherLevel;
        if (sent.empty()) continue;
        std::string why;
        std::optional<testsupport::DesktopWev> wev = FreshWev(d, why);
        std::optional<testsupport::PortalDriver> driver = wev ? BareClient(d, why) : std::nullopt;
        std::string got;
        if (driver && driver->type(Latin1Keysyms(sent), why)) {
            WaitWevText(d, *wev, Latin1ToUtf8(sent), Clock::now(), got);
        }
        const std::string want = Latin1ToUtf8(sent);
        Row(d.name + (shift ? ": Shift-level keysyms sent without Shift (bare client)"
                            : ": AltGr-level keysyms sent without a modifier (bare client)"),
            why.empty() ? "wev saw \"" + got + "\"" : "failed: " + why, "\"" + want + "\"",
            shift ? Verdict(got == want) : "info");
    }
}

// The sample a harness is asked for: 2,000 characters in 3 rounds, or with
// --quick 300 in one. None for any other argument (after a usage line).
struct PortalRun {
    std::size_t n = 2000;
    int rounds = 3;
};
inline std::optional<PortalRun> ParsePortalRun(int argc, char** argv, const char* name) {
    PortalRun run;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") != 0) {
            std::fprintf(stderr, "usage: %s [--quick]\n", name);
            return std::nullopt;
        }
        run.n = 300;
        run.rounds = 1;
    }
    return run;
}

// What each layout's desktop is asked: how the compositor places levels, then
// our rate beside the bare client's.
inline void MeasureLayout(const PortalDesktop& d, const std::string& layout, const PortalRun& run) {
    if (layout == "us")
        ProbeLevels(d, "A!Z@", "");
    else
        ProbeLevels(d, "AZY!\xC4\xDC", "@{");
    CompareWithBareClient(d, run.n, run.rounds);
}

} // namespace bench
