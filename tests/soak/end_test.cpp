// SPDX-License-Identifier: MIT
// The end on a signal whatever the interface thread is doing: stuck in a
// call that is restarted after the handler, the process still ends within
// the bound; and a FIFO put where the portal's restore token belongs neither
// holds Start nor, with it, the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ChildCase.h"
#include "LogText.h"
#include "PrivateBus.h"
#include "SoakWindow.h"
#include "platform/keyboard/portal/PortalKeyboard.h"
#include "platform/system/EndRequests.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace soak {
namespace {

using namespace std::chrono_literals;

// A signal while the interface thread waits for good in the open of a FIFO
// that no one writes to. The handlers run on a second thread that waits in
// pause(): a thread sanitizer runs a handler only where a thread waits in a
// call it knows to block, and holds it back from one stuck elsewhere.
[[maybe_unused]] const bool signalWhileStuck =
    RegisterChildCase("SignalWhileStuck", [](const std::vector<std::string>& args) {
        ASSERT_EQ(args.size(), 1u);
        ASSERT_TRUE(sys::EndOnRequest([] {
            if (vcl::Application) vcl::Application->Terminate();
        }));
        ASSERT_EQ(::mkfifo(args[0].c_str(), 0600), 0);
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGALRM);
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &ending, nullptr), 0);
        std::thread([ending] {
            ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
            std::this_thread::sleep_for(200ms);
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        }).detach();
        const int fd = ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC);
        std::printf("[ child ] the open returned %d\n", fd);
    });

TEST(EndOnSignal, AnInterfaceThreadStuckInACallDoesNotHoldTheEnd) {
    const testsupport::ScratchDir dir;
    const ChildRun run = RunSelf({"--soak-child=SignalWhileStuck", dir.str() + "/fifo"}, std::nullopt, 60s);
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << run.output;
    EXPECT_NE(run.output.find("quilbe: not ended 3 s after signal 15; ending at once"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[ child ] the open returned"), std::string::npos) << run.output;
}

// Start with the portal, its token file a FIFO; the signal comes once the
// portal was asked for a session, which is when the token is read.
[[maybe_unused]] const bool portalTokenFifo =
    RegisterChildCase("PortalTokenFifo", [](const std::vector<std::string>& args) {
        ASSERT_EQ(args.size(), 3u);
        const std::string& bus = args[0];
        const std::string& tokenFile = args[1];
        const std::string& portalLog = args[2];
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("XKB_DEFAULT_LAYOUT", "us", 1);
        ASSERT_TRUE(sys::EndOnRequest([] {
            if (vcl::Application) vcl::Application->Terminate();
        }));
        {
            SoakWindow w([&](const keys::KeepWaiting& keep) {
                keyboard::PortalOptions options;
                options.busAddress = bus;
                options.tokenFile = tokenFile;
                options.keepWaiting = keep;
                return keyboard::CreatePortalKeyboard(options);
            });
            Pty pty(kDevicePty);
            w.devices[1] = pty.path();
            std::thread signaller([&] {
                testsupport::PollUntil(
                    [&] { return testsupport::ReadFile(portalLog).find("CreateSession") != std::string::npos; }, 30s);
                std::this_thread::sleep_for(300ms);
                ::kill(::getpid(), SIGTERM);
            });
            SoakWindow::click(w.form->Start);
            EXPECT_EQ(vcl::Application->Run(), 0);
            signaller.join();
            EXPECT_TRUE(w.boxes.empty());
            w.about.reset();
            w.form.reset();
            sys::WindowsGone();
        }
        std::printf("[ child ] ended cleanly\n");
    });

TEST(EndOnSignal, AFifoForThePortalTokenHoldsNeitherStartNorTheEnd) {
    const testsupport::ScratchDir dir;
    if (!testsupport::HaveTool("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    std::string why;
    std::optional<testsupport::Child> bus =
        testsupport::StartPrivateBus("session", dir.str() + "/bus.socket", dir.str() + "/bus", {}, why);
    ASSERT_TRUE(bus) << why;
    const std::string address = "unix:path=" + dir.str() + "/bus.socket";
    const std::string portalLog = dir.str() + "/portal.log";
    testsupport::Launch launch;
    launch.argv = {QUILBE_PORTAL_DESKTOP, "frontend", "--log", portalLog, "--version", "2"};
    launch.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address};
    std::optional<testsupport::Child> portal = testsupport::Child::StartLogged(launch, dir.str() + "/portal.out", why);
    ASSERT_TRUE(portal) << why;
    ASSERT_TRUE(testsupport::PollUntil(
        [&] { return testsupport::ReadFile(dir.str() + "/portal.out").starts_with("ready"); }, 10s))
        << testsupport::ReadFile(dir.str() + "/portal.out");
    const std::string fifo = dir.str() + "/portal-token";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const ChildRun run = RunSelf({"--soak-child=PortalTokenFifo", address, fifo, portalLog}, std::nullopt, 60s);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[ child ] ended cleanly"), std::string::npos) << run.output;
    // Refused with one line, and the desktop asked without a token.
    const auto said = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = run.output.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(said("not using the portal's restore token"), 1u) << run.output;
    EXPECT_EQ(said(fifo + ": it is not a regular file"), 1u) << run.output;
    const std::string asked = testsupport::ReadFile(portalLog);
    EXPECT_NE(asked.find("SelectDevices restore_token=none"), std::string::npos) << asked;
}

} // namespace
} // namespace soak
