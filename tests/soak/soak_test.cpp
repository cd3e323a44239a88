// SPDX-License-Identifier: MIT
// Soak: a long random stream through the real window and component, many
// Start/Stop cycles with Stop pressed mid-text, and the end of the program
// while a text is being typed. The sizes come from soak::CurrentScale().
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <random>

#include "ChildCase.h"
#include "SoakWindow.h"
#include "platform/system/EndRequests.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace soak {
namespace {

std::string RandomBytes(std::mt19937& random, std::size_t n, unsigned lo, unsigned hi) {
    std::uniform_int_distribution<unsigned> pick(lo, hi);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(pick(random));
    return out;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(Soak, EveryByteOfARandomStreamIsTypedInOrderOrAccountedFor) {
    const Scale scale = CurrentScale();
    SoakWindow w;
    Pty pty(kDevicePty);
    w.devices[1] = pty.path();
    w.form->Edit2->SetText("0");
    SoakWindow::click(w.form->Start);
    ASSERT_TRUE(w.running());
    ASSERT_NE(w.keyboard, nullptr);
    AccountingKeyboard& kb = *w.keyboard;

    std::mt19937 random(0x5eed);
    const std::string bytes = RandomBytes(random, scale.bytes, 0, 255);
    const auto bound = scale.full ? std::chrono::minutes(30) : std::chrono::minutes(3);
    const auto t0 = std::chrono::steady_clock::now();
    {
        Feeder feeder(pty, bytes);
        // Ends early once everything was sent and read but typing stalls:
        // bytes were lost.
        std::size_t lastCount = 0;
        auto lastProgress = std::chrono::steady_clock::now();
        const auto stalled = [&] {
            if (kb.looked.size() != lastCount) {
                lastCount = kb.looked.size();
                lastProgress = std::chrono::steady_clock::now();
            }
            return feeder.written() == bytes.size() && pty.waiting() == 0 &&
                   std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(5);
        };
        ASSERT_TRUE(WaitFor([&] { return kb.looked.size() >= bytes.size() || feeder.failed() || stalled(); }, bound))
            << "typed " << kb.looked.size() << " of " << bytes.size() << " bytes; " << kb.report();
        ASSERT_FALSE(feeder.failed());
        ASSERT_EQ(kb.looked.size(), bytes.size()) << "typing stalled; " << kb.report();
    }
    ASSERT_TRUE(WaitFor([&] { return w.depth == 0; }));
    const double seconds = Seconds(std::chrono::steady_clock::now() - t0);

    EXPECT_TRUE(kb.looked == bytes) << "first difference at byte " << FirstDifference(kb.looked, bytes);
    EXPECT_TRUE(kb.clean()) << kb.report();
    EXPECT_FALSE(kb.anyDown());
    EXPECT_EQ(kb.notificationEnds, static_cast<std::uint64_t>(w.notifications));
    EXPECT_TRUE(w.boxes.empty()) << w.boxes.front().text;

    SoakWindow::click(w.form->Stop);
    EXPECT_TRUE(w.idle());
    std::printf("[ soak ] %zu bytes in %.1f s (%.0f bytes/s), %d notifications (%.1f bytes each), "
                "%llu without a key\n",
                bytes.size(), seconds, static_cast<double>(bytes.size()) / seconds, w.notifications,
                static_cast<double>(bytes.size()) / w.notifications, static_cast<unsigned long long>(kb.withoutKey));
}

// Each cycle: Start, a text A arrives, Stop is pressed (as a queued click,
// so it runs inside a pause) once part of A has been typed, while a text B
// waits in the port. Every fourth cycle Start is pressed again in the same
// pause and a text C arrives for the new run. A, B and C use separate byte
// ranges, so what was typed tells where each byte came from; the byte 0 is
// left for the marker that ends each cycle.
TEST(Soak, StartStopCyclesWithStopMidTextLeaveNothingBehind) {
    const Scale scale = CurrentScale();
    SoakWindow w;
    Pty pty(kDevicePty);
    w.devices[1] = pty.path();
    w.form->Edit2->SetText("0");
    std::mt19937 random(0xc1c1e);

    const int warm = std::max(5, scale.cycles / 10);
    Resources base, last;
    int restarts = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < scale.cycles; ++cycle) {
        const bool restart = cycle % 4 == 3;
        const std::string a = RandomBytes(random, 24 + random() % 40, 0x01, 0x7F);
        const std::string b = RandomBytes(random, 16, 0x80, 0xBF);
        const std::string c = RandomBytes(random, 8 + random() % 16, 0xC0, 0xFF);
        const std::size_t stopAt = 1 + random() % (a.size() - 1);

        w.expectClosed = false;
        SoakWindow::click(w.form->Start);
        ASSERT_TRUE(w.running()) << "cycle " << cycle;
        ASSERT_NE(w.keyboard, nullptr);
        AccountingKeyboard& kb = *w.keyboard;
        kb.clearLooked();
        // Here the previous run's reader has been joined and this run's started.
        if (cycle == warm) base = CurrentResources();
        if (cycle == scale.cycles - 1) last = CurrentResources();

        std::size_t typedOfA = 0;
        bool stopped = false;
        bool feedFailed = false;
        std::size_t typedOfC = 0;
        kb.onCharacter = [&] {
            const auto ch = static_cast<unsigned char>(kb.looked.back());
            if (ch >= 0xC0) ++typedOfC;
            if (ch >= 0x80 || stopped || ++typedOfA < stopAt) return;
            stopped = true;
            // B is waiting in the port when Stop is handled: it must be discarded.
            const int before = pty.waiting();
            feedFailed = !pty.write(b) || !pty.waitWaiting(before + static_cast<int>(b.size()));
            SoakWindow::clickLater(w.form->Stop);
            if (restart) {
                SoakWindow::clickLater(w.form->Start);
                QMetaObject::invokeMethod(
                    Q(w.form.get()), [&] { feedFailed |= !pty.write(c); }, Qt::QueuedConnection);
            }
        };
        ASSERT_TRUE(pty.write(a));
        ASSERT_TRUE(WaitFor([&] { return stopped && w.depth == 0 && (!restart || typedOfC == c.size()); }))
            << "cycle " << cycle << ": typed " << typedOfA << " of A (Stop at " << stopAt << "), " << typedOfC
            << " of C; " << kb.report();
        ASSERT_FALSE(feedFailed);
        if (restart) {
            ++restarts;
            ASSERT_TRUE(w.running()) << "cycle " << cycle;
            SoakWindow::click(w.form->Stop);
        }
        ASSERT_TRUE(w.idle()) << "cycle " << cycle;
        kb.onCharacter = {};

        std::string fromA, fromC, fromB;
        for (const char ch : kb.looked) {
            const auto u = static_cast<unsigned char>(ch);
            (u < 0x80 ? fromA : u >= 0xC0 ? fromC : fromB).push_back(ch);
        }
        // The text read before Stop is typed to its end, once; what waited is not.
        ASSERT_GE(fromA.size(), stopAt) << "cycle " << cycle;
        ASSERT_EQ(fromA, a.substr(0, fromA.size())) << "cycle " << cycle;
        ASSERT_EQ(fromB, "") << "cycle " << cycle << ": bytes waiting at Stop were typed";
        ASSERT_EQ(fromC, restart ? c : "") << "cycle " << cycle;
        ASSERT_TRUE(kb.clean()) << "cycle " << cycle << ": " << kb.report();
        ASSERT_FALSE(kb.anyDown()) << "cycle " << cycle;
        ASSERT_EQ(kb.notificationEnds, static_cast<std::uint64_t>(w.notifications)) << "cycle " << cycle;

        // Closed: a byte arriving now raises nothing. Then everything still
        // on its way (the marker comes last) is taken out of the port.
        w.expectClosed = true;
        const char marker = 0;
        ASSERT_TRUE(pty.write({&marker, 1}));
        ASSERT_TRUE(pty.waitWaiting(1));
        Settle(std::chrono::milliseconds(2));
        ASSERT_EQ(w.afterClose, 0) << "cycle " << cycle << ": a notification after close";
        ASSERT_TRUE(pty.drainThrough(marker)) << "cycle " << cycle;
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(w.boxes.empty()) << w.boxes.front().text;
    // Some restarts came while the old text was still being typed: the new
    // run's notifications ran inside its pauses.
    EXPECT_GE(w.maxDepth, 2);

    const int measured = scale.cycles - 1 - warm;
    const long long heapGrowth = static_cast<long long>(last.heapBytes) - static_cast<long long>(base.heapBytes);
    std::printf("[ soak ] %d cycles (%d with Start again inside the pause) in %.1f s, %d notifications; "
                "over the last %d: descriptors %d -> %d, threads %d -> %d, heap %+lld bytes, RSS %zu -> %zu KiB\n",
                scale.cycles, restarts, seconds, w.notifications, measured, base.fds, last.fds, base.threads,
                last.threads, heapGrowth, base.rssKb, last.rssKb);
    EXPECT_EQ(last.fds, base.fds);
    EXPECT_EQ(last.threads, base.threads);
    // A leak of one small block per cycle would exceed this; allocator and
    // Qt cache noise stays well below it.
    EXPECT_LT(heapGrowth, 16 * 1024 + 32LL * measured);
}

// The program's own message loop, in a child process: the main window is
// closed while a text is typed with a pause; the rest of the text already
// read is typed, the loop ends, the window and the component go, and the
// process ends without a sanitizer report.
[[maybe_unused]] const bool closeWhileTyping =
    RegisterChildCase("CloseWhileTyping", [](const std::vector<std::string>&) {
        std::mt19937 random(0xc105e);
        const std::string text = RandomBytes(random, 800, 0, 255);
        {
            SoakWindow w;
            Pty pty(kDevicePty);
            w.devices[1] = pty.path();
            w.form->Edit2->SetText("1");
            // Waiting before the port opens: the first notification reads it all.
            ASSERT_TRUE(pty.write(text));
            ASSERT_TRUE(pty.waitWaiting(static_cast<int>(text.size())));
            SoakWindow::click(w.form->Start);
            ASSERT_TRUE(w.running());
            AccountingKeyboard& kb = *w.keyboard;
            kb.onCharacter = [&] {
                if (kb.characters == 200)
                    QMetaObject::invokeMethod(
                        Q(w.form.get()), [&] { Q(w.form.get())->close(); }, Qt::QueuedConnection);
            };
            EXPECT_EQ(vcl::Application->Run(), 0);
            EXPECT_TRUE(kb.looked == text) << "typed " << kb.looked.size() << " of " << text.size();
            EXPECT_EQ(w.notifications, 1);
            EXPECT_EQ(kb.notificationEnds, 1u);
            EXPECT_TRUE(kb.clean()) << kb.report();
            EXPECT_FALSE(kb.anyDown());
            EXPECT_TRUE(w.boxes.empty());
        }
        std::printf("[ child ] ended cleanly\n");
    });

TEST(Soak, ClosingTheWindowWhileTypingEndsTheProgramCleanly) {
    const ChildRun run = RunSelf({"--soak-child=CloseWhileTyping"}, std::nullopt, std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[ child ] ended cleanly"), std::string::npos) << run.output;
}

// A signal (a logout's TERM, Ctrl+C, a closed terminal's HUP) while a text
// is typed: the program ends at once through its normal path, typing no
// further character, with nothing held down and the port released.
[[maybe_unused]] const bool signalWhileTyping =
    RegisterChildCase("SignalWhileTyping", [](const std::vector<std::string>& args) {
        ASSERT_EQ(args.size(), 1u);
        const int signo = std::stoi(args[0]);
        ASSERT_TRUE(sys::EndOnRequest([] {
            if (vcl::Application) vcl::Application->Terminate();
        }));
        const std::string text(300, 'Q');
        std::string device;
        std::uint64_t typedAtSignal = 0;
        {
            SoakWindow w;
            Pty pty(kDevicePty);
            device = pty.path();
            w.devices[1] = device;
            w.form->Edit2->SetText("5");
            ASSERT_TRUE(pty.write(text));
            ASSERT_TRUE(pty.waitWaiting(static_cast<int>(text.size())));
            SoakWindow::click(w.form->Start);
            ASSERT_TRUE(w.running());
            AccountingKeyboard& kb = *w.keyboard;
            kb.onCharacter = [&] {
                if (kb.characters == 20) {
                    typedAtSignal = kb.characters;
                    ::kill(::getpid(), signo);
                }
            };
            EXPECT_EQ(vcl::Application->Run(), 0);
            EXPECT_EQ(kb.characters, typedAtSignal) << "characters typed after the signal";
            EXPECT_EQ(kb.notificationEnds, 1u);
            EXPECT_TRUE(kb.clean()) << kb.report();
            EXPECT_FALSE(kb.anyDown());
            EXPECT_TRUE(w.boxes.empty());
            // The windows go as at the end of main; the device is free again.
            w.about.reset();
            w.form.reset();
            sys::WindowsGone();
            const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the port is still held";
            ::close(fd);
        }
        std::printf("[ child ] ended cleanly\n");
    });

TEST(Soak, TermIntAndHupEndTheProgramAtOnceThroughItsNormalPath) {
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        const ChildRun run =
            RunSelf({"--soak-child=SignalWhileTyping", std::to_string(signo)}, std::nullopt, std::chrono::seconds(60));
        EXPECT_EQ(run.exitCode, 0) << "signal " << signo << ":\n" << run.output;
        EXPECT_NE(run.output.find("[ child ] ended cleanly"), std::string::npos) << run.output;
    }
}

} // namespace
} // namespace soak
