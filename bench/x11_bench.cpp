// SPDX-License-Identifier: MIT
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
//
// The counting client and the display are in x11/Display.*, the processes and
// /proc readings in x11/Processes.*, the harness's loop in x11/Harness.*, and
// the measurements by theme in x11/StartupIdle.cpp, x11/Rates.cpp and
// x11/Timing.cpp; here are the run order and main.
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "BenchSupport.h"
#include "Pty.h"
#include "x11/Display.h"
#include "x11/Harness.h"
#include "x11/Processes.h"

namespace bench::x11 {

int Harness::run() {
    if (RunTool({"setxkbmap", "us"}, log_) != 0) Fail("setxkbmap us failed");
    counter_ = std::make_unique<Counter>(xvfb_.display()); // the keymap as set now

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

    Note("the server's floors");
    floors();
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

} // namespace bench::x11

int main(int argc, char** argv) {
    using namespace bench;
    using namespace bench::x11;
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
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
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
