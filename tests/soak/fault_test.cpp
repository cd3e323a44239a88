// SPDX-License-Identifier: MIT
// Faults through the real window and component: a device an ordinary user
// may not open or that another program holds exclusively, settings the
// driver refuses, a device that vanishes mid-text, and a keyboard backend
// that cannot be had. Each ends in the program's message or report, in a
// state from which the user can go on, with nothing typed twice and no byte
// that was read left untyped. (No device for the port, a port held through
// a lock, a missing XTest and an adapter that comes back are covered by
// tests/window.)
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "ChildCase.h"
#include "SoakWindow.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace soak {
namespace {

using namespace std::chrono_literals;
using keys::KeyboardError;

const std::string kOpenWarning = "Com1 kann nicht geöffnet werden !!!!";

// The device is free again: a new user can take it exclusively.
bool Released(const std::string& path) {
    const posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    int exclusive = 1;
    return ::ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive == 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Start, a few bytes typed, Stop: the run works.
void ExpectAWorkingRun(SoakWindow& w, const Pty& pty, const std::string& bytes) {
    const std::size_t before = w.keyboard ? w.keyboard->looked.size() : 0;
    SoakWindow::click(w.form->Start);
    ASSERT_TRUE(w.running());
    ASSERT_TRUE(pty.write(bytes));
    ASSERT_TRUE(WaitFor([&] { return w.keyboard && w.keyboard->looked.size() >= before + bytes.size(); }));
    EXPECT_EQ(w.keyboard->looked.substr(before), bytes);
    SoakWindow::click(w.form->Stop);
    EXPECT_TRUE(w.idle());
}

TEST(Faults, SettingsTheDriverRefusesOrAMissingNodeEndInTheWarningAndTheNextStartWorks) {
    SoakWindow w;
    Pty pty(kDevicePty);
    struct Case {
        const char* what;
        vacomm::TVaDatabits databits;
        vacomm::TVaStopbits stopbits;
        std::string device;
    };
    const Case cases[] = {
        {"4 data bits", vacomm::db4, vacomm::sb1, pty.path()},
        {"1.5 stop bits", vacomm::db8, vacomm::sb15, pty.path()},
        {"the node went between lookup and open", vacomm::db8, vacomm::sb1, "/dev/quilbe-soak-no-such-tty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.boxes.clear();
        w.devices[1] = c.device;
        w.form->VaComm1->SetDatabits(c.databits);
        w.form->VaComm1->SetStopbits(c.stopbits);
        w.form->Edit1->SetText("old");
        SoakWindow::click(w.form->Start);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].kind, vcl::MessageKind::Warning);
        EXPECT_EQ(w.boxes[0].text, kOpenWarning);
        EXPECT_TRUE(w.idle());
        EXPECT_TRUE(w.form->Edit1->Text().empty());
        EXPECT_TRUE(Released(pty.path()));

        w.form->VaComm1->SetDatabits(vacomm::db8);
        w.form->VaComm1->SetStopbits(vacomm::sb1);
        w.devices[1] = pty.path();
        ExpectAWorkingRun(w, pty, "ab1");
        EXPECT_EQ(w.boxes.size(), 1u);
    }
}

// The run of an ordinary user, in a child process started as that user:
// args are a device it may not open, one another program holds exclusively
// (TIOCEXCL without a lock, as many terminal programs do), one it may use,
// and the descriptor of that one's master.
[[maybe_unused]] const bool asUser = RegisterChildCase("OrdinaryUser", [](const std::vector<std::string>& args) {
    ASSERT_EQ(args.size(), 4u);
    ASSERT_NE(::geteuid(), 0u);
    SoakWindow w;
    const std::pair<const char*, std::string> refused[] = {{"no permission", args[0]},
                                                           {"held exclusively by another program", args[1]}};
    for (const auto& [what, device] : refused) {
        SCOPED_TRACE(what);
        w.boxes.clear();
        w.devices[1] = device;
        SoakWindow::click(w.form->Start);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].kind, vcl::MessageKind::Warning);
        EXPECT_EQ(w.boxes[0].text, kOpenWarning);
        EXPECT_TRUE(w.idle());
    }
    // The same user on a device it may use: the failures left nothing behind.
    w.boxes.clear();
    w.devices[1] = args[2];
    SoakWindow::click(w.form->Start);
    ASSERT_TRUE(w.running()) << (w.boxes.empty() ? "" : w.boxes[0].text);
    const int master = std::stoi(args[3]);
    ASSERT_EQ(::write(master, "ab1", 3), 3);
    ASSERT_TRUE(WaitFor([&] { return w.keyboard && w.keyboard->looked == "ab1"; }));
    SoakWindow::click(w.form->Stop);
    EXPECT_TRUE(w.idle());
    EXPECT_TRUE(w.boxes.empty());
    std::printf("[ child ] done as uid %u\n", static_cast<unsigned>(::geteuid()));
});

TEST(Faults, AnOrdinaryUserGetsTheWarningForADeviceItMayNotOpenOrThatIsHeldAndCanGoOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: to give devices to another user and to become that user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";

    Pty denied(kDevicePty), held(kDevicePty), usable(kDevicePty);
    ASSERT_EQ(::chown(denied.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(denied.path().c_str(), 0600), 0);
    for (const Pty* own : {&held, &usable}) {
        ASSERT_EQ(::chown(own->path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(own->path().c_str(), 0600), 0);
    }
    // This process is the other program; TIOCEXCL stops everyone but root.
    ASSERT_EQ(::ioctl(held.slave(), TIOCEXCL), 0);

    const ChildRun run = RunSelf(
        {"--soak-child=OrdinaryUser", denied.path(), held.path(), usable.path(), std::to_string(usable.master())},
        AsUser{nobody->pw_uid, nobody->pw_gid}, std::chrono::seconds(120));
    ::ioctl(held.slave(), TIOCNXCL);
    if (run.exitCode == kCannotExec && run.output.empty())
        GTEST_SKIP() << "'nobody' cannot run this test executable (a directory on its path is closed to "
                        "other users)";
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[ child ] done as uid " + std::to_string(nobody->pw_uid)), std::string::npos)
        << run.output;
    // Refused for the reasons named, as the log tells.
    EXPECT_NE(run.output.find(denied.path() + ": Permission denied"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(held.path() + ": Device or resource busy"), std::string::npos) << run.output;
}

TEST(Faults, ADeviceThatVanishesMidTextHasItsTextTypedOnceAndIsReportedOnce) {
    SoakWindow w;
    auto pty = std::make_unique<Pty>(kDevicePty);
    // Presented under a name of its own: the component waits for that name to
    // come back, and a bare /dev/pts/N could be taken by another test's pty.
    const testsupport::ScratchDir dir("quilbe-vanish");
    const std::string link = dir.str() + "/ttyUSB0";
    ASSERT_EQ(::symlink(pty->path().c_str(), link.c_str()), 0);
    w.devices[1] = link;
    w.form->Edit2->SetText("2");
    const std::string text = "abcdefghijklmnopqrstuvwxyz";
    // Waiting before the port opens: the first notification reads it all.
    ASSERT_TRUE(pty->write(text));
    ASSERT_TRUE(pty->waitWaiting(static_cast<int>(text.size())));
    SoakWindow::click(w.form->Start);
    ASSERT_TRUE(w.running());
    AccountingKeyboard& kb = *w.keyboard;
    kb.onCharacter = [&] {
        if (kb.characters == 5) pty->unplug();
    };
    ASSERT_TRUE(WaitFor([&] {
        return w.depth == 0 && kb.characters == text.size() && !SoakWindow::reportsAside().empty();
    })) << kb.report()
        << ", " << SoakWindow::reportsAside().size() << " reports";
    Settle(300ms); // time for a second report or a second typing, which must not come

    EXPECT_EQ(kb.looked, text);
    EXPECT_TRUE(kb.clean()) << kb.report();
    EXPECT_FALSE(kb.anyDown());
    EXPECT_TRUE(w.boxes.empty()) << "nothing modal";
    ASSERT_EQ(SoakWindow::reportsAside().size(), 1u);
    EXPECT_EQ(SoakWindow::reportsAside()[0]->text().replace(QLatin1Char('\n'), QLatin1Char(' ')),
              "Die Verbindung zu Com1 ist unterbrochen (Gerät entfernt?). Quilbe empfängt "
              "wieder, sobald das Gerät zurück ist; Stop beendet das Warten.");

    // Stop ends the run and the wait for the device; another device works.
    SoakWindow::click(w.form->Stop);
    EXPECT_TRUE(w.idle());
    Pty next(kDevicePty);
    w.devices[1] = next.path();
    ExpectAWorkingRun(w, next, "xy");
    EXPECT_EQ(SoakWindow::reportsAside().size(), 1u);
    EXPECT_TRUE(w.boxes.empty());
}

// Start and Stop clicked again and again while the line stays full: each new
// run's notification nests inside the pause of the one before. A stopped
// inner run types nothing after its next pause, so the nesting stays shallow
// and, after the last Stop, only the outermost routine's text is finished.
TEST(Faults, StartStopCyclesDuringAFloodStayShallowAndTypeNoStoppedInnerRun) {
    SoakWindow w;
    Pty pty(kDevicePty);
    w.devices[1] = pty.path();
    const std::string chunk(4096, 'x');
    ASSERT_TRUE(pty.write(chunk));
    SoakWindow::click(w.form->Start);
    ASSERT_TRUE(w.running());
    AccountingKeyboard& kb = *w.keyboard;
    constexpr int kCycles = 100;
    int cycles = 0;
    std::uint64_t atLastStop = 0;
    kb.onCharacter = [&] {
        if (cycles == kCycles || kb.characters % 8 != 0) return;
        if (!Q(w.form->Start)->isEnabled()) {
            SoakWindow::clickLater(w.form->Stop);
            if (++cycles == kCycles) atLastStop = kb.characters;
        } else {
            // The line kept full: the new run's first notification reads a chunk.
            (void)pty.write(chunk, 0ms);
            SoakWindow::clickLater(w.form->Start);
        }
    };
    ASSERT_TRUE(WaitFor([&] { return cycles == kCycles && w.depth == 0; }, 120s))
        << cycles << " cycles, depth " << w.depth << ", " << kb.characters << " characters";
    EXPECT_TRUE(w.idle());
    EXPECT_LE(w.maxDepth, 3) << "nested routines";
    EXPECT_LE(kb.characters - atLastStop, chunk.size()) << "typed after the last Stop";
    EXPECT_TRUE(kb.clean()) << kb.report();
    EXPECT_FALSE(kb.anyDown());
}

TEST(Faults, AKeyboardThatCannotBeHadIsReportedInGermanOnceAndTheBytesWaitForIt) {
    using Kind = KeyboardError::Kind;
    struct Case {
        Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {Kind::UinputDenied,
         "Kein Zugriff auf /dev/uinput, es können keine Tasten gesendet werden. Das Paket richtet dafür eine "
         "udev-Regel für die Gruppe \"input\" ein: bitte den Benutzer aufnehmen (sudo usermod -aG input $USER) "
         "und neu anmelden."},
        {Kind::UinputMissing,
         "/dev/uinput fehlt, es können keine Tasten gesendet werden. Bitte das Kernelmodul laden: sudo modprobe "
         "uinput."},
        {Kind::NoDisplay, "Die X-Anzeige ist nicht erreichbar, es können keine Tasten gesendet werden."},
        {Kind::NoKeymap, "Die Tastaturbelegung kann nicht gelesen werden, es können keine Tasten gesendet werden."},
        {Kind::NoCompositor, "Der Wayland-Compositor ist nicht erreichbar, es können keine Tasten gesendet werden."},
        {Kind::NoVirtualKeyboard,
         "Der Wayland-Compositor bietet keine virtuelle Tastatur, es können keine Tasten gesendet werden."},
        {Kind::Io,
         "Tasten können nicht gesendet werden, die Verbindung zur Anzeige oder zu /dev/uinput ist unterbrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bool available = false;
        AccountingKeyboard* kb = nullptr;
        SoakWindow w([&](const keys::KeepWaiting&) -> std::unique_ptr<keys::Keyboard> {
            if (!available) throw KeyboardError(c.kind, "opening the device: Input/output error", EIO);
            auto k = std::make_unique<AccountingKeyboard>();
            kb = k.get();
            return k;
        });
        Pty pty(kDevicePty);
        w.devices[1] = pty.path();
        SoakWindow::click(w.form->Start);
        ASSERT_TRUE(w.running());
        EXPECT_TRUE(w.boxes.empty()) << "Start reports nothing of the keyboard";

        ASSERT_TRUE(pty.write("ab"));
        ASSERT_TRUE(WaitFor([&] { return !w.boxes.empty(); }));
        Settle(100ms);
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].kind, vcl::MessageKind::Error);
        EXPECT_EQ(w.boxes[0].caption, "Quilbe in Arbeit");
        EXPECT_EQ(w.boxes[0].text, c.text);
        EXPECT_TRUE(w.running());
        EXPECT_EQ(pty.waiting(), 2) << "nothing is read while no key can be sent";

        // The keyboard can be had now: the next arrival types what waited too.
        available = true;
        ASSERT_TRUE(pty.write("c"));
        ASSERT_TRUE(WaitFor([&] { return kb != nullptr && kb->looked == "abc"; }));
        EXPECT_EQ(w.boxes.size(), 1u);
        SoakWindow::click(w.form->Stop);
        EXPECT_TRUE(w.idle());
    }
}

} // namespace
} // namespace soak
