// SPDX-License-Identifier: MIT
// The typing routine in process: the real main window and its handler, the
// real serial component reading a pseudo-terminal, Qt's offscreen platform,
// and a keyboard whose lookup is the US keymap and whose injector only notes
// the time of each character. Measures the rate at delay 0, the latency of
// single bytes, the CPU while waiting and the pacing at delay 50. With --x11
// (on a display, Xvfb say) it measures the pacing at delays 50 and 500 once
// more, typing through the real X11 backend.
//
// Latency here is: the moment before the byte is written to the pty's master
// until the handler has handed that character's key events to the injector
// (KeyInjector::send, which only stamps the time). It covers the pty, the
// reader's wake-up, the hand-over to the user-interface thread, the read, the
// pause's one pass of message processing and the translation; not the X
// server (bench_x11 measures up to an X client).
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "Pty.h"
#include "keys/Keyboard.h"
#include "platform/keyboard/Backend.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"
#include "platform/vcl/qt/Native.h"
#include "shell/Unit1.h"

namespace {

using bench::Clock;
using bench::Fmt;
using bench::Ms;
using bench::Note;
using bench::Row;

// The US layout's lookup; the injector stamps each character (an event set
// that presses a key other than Shift) into a list sized beforehand. Given a
// real backend, it looks up and sends through that one and stamps once the
// backend has sent (for X11: flushed to the server).
class StampingKeyboard final : public keys::Keyboard {
public:
    explicit StampingKeyboard(std::unique_ptr<keys::Keyboard> backend = nullptr)
        : table_(keyboard::CompileScanTable({"pc105", "us", "", ""})), backend_(std::move(backend)) {}

    keys::KeyScan keyScan(unsigned char ch) override { return backend_ ? backend_->keyScan(ch) : table_[ch]; }

    void send(std::span<const keys::KeyEvent> events) override {
        if (backend_) backend_->send(events);
        const Clock::time_point now = Clock::now();
        bool typesChar = false;
        for (const keys::KeyEvent& e : events)
            typesChar = typesChar || (e.key != keys::kShift && e.dir == keys::KeyDir::Press);
        if (!typesChar) return;
        const std::uint64_t i = typed_.load(std::memory_order_relaxed);
        if (i < stamps_.size()) {
            stamps_[i] = now;
            ticks_[i] = tickClock_.ticks();
        }
        {
            std::lock_guard lock(mutex_);
            typed_.store(i + 1, std::memory_order_release);
        }
        changed_.notify_all();
    }

    // Between runs only, while no handler runs.
    void reset(std::size_t capacity) {
        stamps_.assign(capacity, {});
        ticks_.assign(capacity, 0);
        typed_.store(0);
    }
    std::uint64_t typed() const { return typed_.load(std::memory_order_acquire); }
    Clock::time_point stamp(std::size_t i) const { return stamps_.at(i); }
    // The same moment by the program's own millisecond counter.
    std::uint32_t ticks(std::size_t i) const { return ticks_.at(i); }

    // Waits until at least n characters are typed; false after the limit.
    bool waitTyped(std::uint64_t n, Clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return typed_.load() >= n; });
    }

private:
    keyboard::ScanTable table_;
    std::unique_ptr<keys::Keyboard> backend_;
    std::vector<Clock::time_point> stamps_;
    std::vector<std::uint32_t> ticks_;
    keys::SteadyTickClock tickClock_;
    std::atomic<std::uint64_t> typed_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

// The program's own message processing, counted: how often a pause's wait
// ended before the time it asked for (a message came in).
class CountingPump final : public keys::MessagePump {
public:
    void processMessages(std::int32_t maxWaitMs) override {
        const Clock::time_point t0 = Clock::now();
        vcl::Application->WaitAndProcessMessages(maxWaitMs);
        if (maxWaitMs > 0) {
            ++waits;
            if (Clock::now() - t0 < std::chrono::milliseconds(maxWaitMs)) ++early;
        }
    }
    std::uint64_t waits = 0;
    std::uint64_t early = 0;
};

// Time this process's threads (but `except`) have spent ready to run and
// waiting for a processor, in ms: the second field of each thread's schedstat.
double RunQueueWaitMs(pid_t except) {
    double sum = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    while (const dirent* e = tasks ? ::readdir(tasks.get()) : nullptr) {
        const long tid = std::atol(e->d_name);
        if (tid <= 0 || tid == except) continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        unsigned long long waiting = 0;
        if (stat >> onCpu >> waiting) sum += static_cast<double>(waiting) / 1e6;
    }
    return sum;
}

// Takes the keyboard focus from every window of the display, so that typed
// keys go nowhere and none of ours is active.
void FocusNowhere() {
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(conn)) {
        xcb_set_input_focus(conn, XCB_INPUT_FOCUS_NONE, XCB_NONE, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    }
    xcb_disconnect(conn);
}

// Runs the user-interface thread's messages until done() holds; false when the
// limit passes first. The timer wakes the loop only at the limit, so that no
// message of ours cuts a pause short.
template <class Done> bool RunUntil(Done done, Clock::duration limit) {
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    while (!done()) {
        if (!wake.isActive()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

class Bench {
public:
    // x11: type through the real X11 backend on $DISPLAY.
    explicit Bench(bool x11) {
        vcl::Application->SetMessageBoxHook([this](vcl::MessageKind, const std::string&, const std::string& text) {
            std::fprintf(stderr, "quilbe reported: %s\n", text.c_str());
            failed_ = true;
        });
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) { return port == 1 ? pty_.path() : std::string(); };
        services.keyboard = [this, x11](const keys::KeepWaiting&) {
            auto k = std::make_unique<StampingKeyboard>(
                x11 ? keyboard::CreateKeyboard(keyboard::BackendKind::X11, keyboard::CurrentSessionEnv(), {})
                    : nullptr);
            keyboard_ = k.get();
            return k;
        };
        services.pump = &pump_;
        form_ = std::make_unique<TForm1>(std::move(services));
    }

    bool start(const char* delay) {
        if (form_->VaComm1->Active()) form_->StopClick(form_->Stop);
        form_->Edit2->SetText(delay);
        form_->StartClick(form_->Start);
        return form_->VaComm1->Active() && keyboard_ != nullptr && !failed_;
    }

    // chars/s from the first byte written to the last character injected.
    double rate(std::size_t n) {
        const std::string text = bench::SampleText(n);
        keyboard_->reset(n);
        const std::uint64_t allocations0 = bench::Allocations();
        const Clock::time_point t0 = Clock::now();
        std::thread writer([&] { pty_.send(text); });
        const bool done = RunUntil([&] { return keyboard_->typed() >= n; }, std::chrono::seconds(60));
        writer.join();
        allocationsPerChar_ = static_cast<double>(bench::Allocations() - allocations0) / static_cast<double>(n);
        if (!done || failed_) {
            reportStuck(n);
            return 0;
        }
        return static_cast<double>(n) / bench::Seconds(keyboard_->stamp(n - 1) - t0);
    }

    // Milliseconds from each write of a single byte to its injection; the next
    // byte follows `gap` after the previous one was typed, so each arrives at
    // an idle program.
    // Also, per byte, how long the program's threads stood ready to run but
    // had no processor (another process had it): the run-queue wait.
    std::vector<double> latencies(std::size_t n, std::chrono::microseconds gap, std::vector<double>& queued) {
        keyboard_->reset(n);
        std::vector<Clock::time_point> written(n);
        queued.assign(n, 0);
        std::atomic<bool> writerDone{false};
        std::atomic<bool> lost{false};
        std::thread writer([&] {
            const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
            for (std::size_t i = 0; i < n && !lost; ++i) {
                std::this_thread::sleep_for(gap);
                const char byte = static_cast<char>('a' + i % 26);
                const double queued0 = RunQueueWaitMs(self);
                written[i] = Clock::now();
                pty_.send({&byte, 1});
                if (!keyboard_->waitTyped(i + 1, std::chrono::seconds(5))) lost = true;
                queued[i] = RunQueueWaitMs(self) - queued0;
            }
            writerDone = true;
        });
        RunUntil([&] { return writerDone.load(); }, std::chrono::seconds(300));
        writer.join();
        std::vector<double> out;
        if (lost || failed_) {
            reportStuck(n);
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) out.push_back(Ms(keyboard_->stamp(i) - written[i]));
        return out;
    }

    // Intervals in ms between injected characters of one text; the first is
    // from the write to the first character (its pause too comes before it).
    // Also the shortest interval between characters by the program's own
    // millisecond counter, which is what its pause goes by.
    std::vector<double> intervals(std::size_t n, std::int32_t& leastTicks) {
        keyboard_->reset(n);
        const std::string text = bench::SampleText(n, 3);
        const Clock::time_point t0 = Clock::now();
        pty_.send(text);
        std::vector<double> out;
        if (!RunUntil([&] { return keyboard_->typed() >= n; }, std::chrono::seconds(120)) || failed_) {
            reportStuck(n);
            return out;
        }
        Clock::time_point previous = t0;
        leastTicks = std::numeric_limits<std::int32_t>::max();
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(Ms(keyboard_->stamp(i) - previous));
            previous = keyboard_->stamp(i);
            if (i > 0)
                leastTicks = std::min(leastTicks, keys::elapsedTicks(keyboard_->ticks(i - 1), keyboard_->ticks(i)));
        }
        return out;
    }

    // What a run that did not finish left behind: a lost byte would show as
    // bytes still waiting while the reader sleeps.
    void reportStuck(std::size_t n) const {
        int waiting = -1;
        ::ioctl(pty_.slave(), FIONREAD, &waiting);
        Note("run did not finish: %llu of %zu typed, %d bytes waiting in the pty, reader woke %llu times, port %s, "
             "error reported: %s",
             static_cast<unsigned long long>(keyboard_->typed()), n, waiting,
             static_cast<unsigned long long>(form_->VaComm1->ReaderWakeups()),
             form_->VaComm1->Active() ? "open" : "closed", failed_ ? "yes" : "no");
    }

    const CountingPump& pump() const { return pump_; }
    // Heap allocations of the whole process in the last rate run, per character.
    double allocationsPerChar() const { return allocationsPerChar_; }

    // CPU of this whole process (ms) and wake-ups of the serial reader while
    // the port is open and nothing arrives.
    std::pair<double, std::uint64_t> idle(std::chrono::milliseconds span) {
        const std::uint64_t wakeups0 = form_->VaComm1->ReaderWakeups();
        timespec a{};
        timespec b{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
        RunUntil([] { return false; }, span);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
        const double ms =
            static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
        return {ms, form_->VaComm1->ReaderWakeups() - wakeups0};
    }

    // Makes a stand-in for another program's window the active one, or gives
    // the activation back to the main window.
    void focusElsewhere(bool elsewhere) {
        QWidget* target = elsewhere ? &elsewhere_ : vcl::qt::Widget(form_.get());
        if (elsewhere) elsewhere_.show();
        target->activateWindow();
        QApplication::setActiveWindow(target);
        RunUntil([&] { return QApplication::activeWindow() == target; }, std::chrono::seconds(5));
        // The repaints that follow a change of activation are not part of what
        // is measured next.
        RunUntil([] { return false; }, std::chrono::milliseconds(200));
    }

    void stop() {
        if (form_->VaComm1->Active()) form_->StopClick(form_->Stop);
    }

private:
    testsupport::Pty pty_;
    double allocationsPerChar_ = 0;
    CountingPump pump_;
    QWidget elsewhere_;
    StampingKeyboard* keyboard_ = nullptr;
    std::unique_ptr<TForm1> form_;
    bool failed_ = false;
};

// Pacing at `delay` over n characters, as rows; `where` names the window that
// has the focus.
void Pacing(Bench& bench, int delay, std::size_t n, const char* where,
            const std::function<void(const std::string&, const std::string&, const std::string&, bool)>& row) {
    const std::uint64_t waits0 = bench.pump().waits;
    const std::uint64_t early0 = bench.pump().early;
    std::int32_t leastTicks = 0;
    const std::vector<double> gaps = bench.intervals(n, leastTicks);
    if (gaps.empty()) throw std::runtime_error("the paced text did not come through");
    std::vector<double> over;
    for (const double g : gaps) over.push_back(g - delay);
    const double least = bench::Min(gaps);
    const double p99 = bench::Quantile(over, 0.99);
    Note("pacing in process at delay %d, %s: min %.3f, p50 %.3f, max %.3f ms; pause waits %llu, cut short by a "
         "message %llu",
         delay, where, least, bench::Quantile(gaps, 0.5), bench::Max(gaps),
         static_cast<unsigned long long>(bench.pump().waits - waits0),
         static_cast<unsigned long long>(bench.pump().early - early0));
    row(Fmt("pacing in process, delay %d, %s: shortest interval (%zu chars)", delay, where, n),
        Fmt("%.3f ms (%d ticks of the program's ms counter)", least, static_cast<int>(leastTicks)),
        Fmt(">= %d ms", delay), least >= delay);
    row(Fmt("pacing in process, delay %d, %s: p99 overshoot", delay, where), Fmt("%.3f ms", p99), "<= 3 ms",
        p99 <= 3.0);
}

int Run(bool quick) {
    Bench bench(false);
    int missed = 0;
    auto row = [&](const std::string& figure, const std::string& measured, const std::string& target, bool met) {
        Row(figure, measured, target, bench::Verdict(met));
        if (!met) ++missed;
    };

    if (!bench.start("0")) {
        std::fprintf(stderr, "cannot start typing\n");
        return 2;
    }
    // The usual case: the characters go to another program's window.
    bench.focusElsewhere(true);

    // A first run warms caches and the allocator; three more give the figure.
    const std::size_t n = quick ? 100'000 : 1'000'000;
    bench.rate(n / 10);
    std::vector<double> rates;
    for (int i = 0; i < 3; ++i) {
        rates.push_back(bench.rate(n));
        Note("in process, delay 0: %.0f chars/s over %zu chars, %.4f heap allocations per char", rates.back(), n,
             bench.allocationsPerChar());
    }
    const double rate = bench::Quantile(rates, 0.5);
    row(Fmt("translation and dispatch, in process (median of 3 x %zu chars)", n),
        Fmt("%.0f chars/s; %.4f heap allocations/char", rate, bench.allocationsPerChar()), ">= 200,000 chars/s",
        rate >= 200'000);

    const std::size_t samples = quick ? 2'000 : 10'000;
    std::vector<double> queued;
    const std::vector<double> lat = bench.latencies(samples, std::chrono::microseconds(500), queued);
    if (lat.size() != samples) {
        std::fprintf(stderr, "latency run lost a byte\n");
        return 2;
    }
    const double p50 = bench::Quantile(lat, 0.5);
    const double p99 = bench::Quantile(lat, 0.99);
    Note("latency in process: min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, p99.9 %.3f, max %.3f ms", bench::Min(lat), p50,
         bench::Quantile(lat, 0.9), p99, bench::Quantile(lat, 0.999), bench::Max(lat));
    // Which of the slow ones had the program waiting for a processor that
    // another process held, and what the rest look like.
    std::vector<double> unhindered;
    std::size_t slow = 0;
    std::size_t slowAndQueued = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        if (queued[i] < 0.05) unhindered.push_back(lat[i]);
        if (lat[i] > 1.0) {
            ++slow;
            if (queued[i] >= 0.5 * lat[i]) ++slowAndQueued;
        }
    }
    Note("latency: %zu bytes over 1 ms, %zu of them spent at least half of it waiting for a processor; "
         "%zu bytes met no wait at all: their p50 %.3f, p99 %.3f, max %.3f ms",
         slow, slowAndQueued, unhindered.size(), bench::Quantile(unhindered, 0.5), bench::Quantile(unhindered, 0.99),
         bench::Max(unhindered));
    row(Fmt("latency, pty write -> key events injected, in process, p50 (%zu bytes)", samples), Fmt("%.3f ms", p50),
        "<= 0.3 ms", p50 <= 0.3);
    row("latency, pty write -> key events injected, in process, p99",
        Fmt("%.3f ms (bytes that met no wait for a processor: p99 %.3f ms)", p99, bench::Quantile(unhindered, 0.99)),
        "<= 2 ms", p99 <= 2.0);

    const auto span = std::chrono::seconds(quick ? 3 : 10);
    const auto [cpu, wakeups] = bench.idle(span);
    const double percent = cpu / static_cast<double>(std::chrono::milliseconds(span).count()) * 100.0;
    row(Fmt("CPU in process, port open, no data (%lld s): whole process; serial reader wake-ups %llu",
            static_cast<long long>(span.count()), static_cast<unsigned long long>(wakeups)),
        Fmt("%.3f %% (%.2f ms)", percent, cpu), "<= 0.1 % of one core", percent <= 0.1 && wakeups == 0);

    if (!bench.start("50")) return 2;
    const std::size_t paced = quick ? 10 : 40;
    bench.focusElsewhere(true);
    Pacing(bench, 50, paced, "another window active", row);
    // Start leaves the landing field focused: its cursor blinks, and each
    // blink ends a pause's wait early.
    bench.focusElsewhere(false);
    Pacing(bench, 50, paced, "own field focused", row);
    bench.stop();
    return missed == 0 ? 0 : 1;
}

// The pacing once more through the real X11 backend, on a display where no
// window of ours has the focus, as when typing into another program: the X
// server's notices of each Shift change still reach the program and end its
// waits early.
int RunX11(bool quick) {
    Bench bench(true);
    int missed = 0;
    auto row = [&](const std::string& figure, const std::string& measured, const std::string& target, bool met) {
        Row(figure, measured, target, bench::Verdict(met));
        if (!met) ++missed;
    };
    for (const int delay : {50, 500}) {
        if (!bench.start(std::to_string(delay).c_str())) {
            std::fprintf(stderr, "cannot start typing\n");
            return 2;
        }
        FocusNowhere();
        RunUntil([] { return false; }, std::chrono::milliseconds(200));
        Pacing(bench, delay, delay == 50 ? (quick ? 20 : 100) : (quick ? 4 : 10), "X11 backend", row);
    }
    bench.stop();
    return missed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    bool x11 = false;
    for (int i = 1; i < argc; ++i) {
        quick = quick || std::string_view(argv[i]) == "--quick";
        x11 = x11 || std::string_view(argv[i]) == "--x11";
    }
    if (x11 && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_typing --x11 needs DISPLAY\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", x11 ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    vcl::TApplication application;
    application.SetTitle("Quilbe in Arbeit");
    try {
        return x11 ? RunX11(quick) : Run(quick);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_typing: %s\n", e.what());
        return 2;
    }
}
