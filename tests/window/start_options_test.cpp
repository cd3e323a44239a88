// SPDX-License-Identifier: MIT
// The command line's choices through the real window: each one as the user's
// click would make it, Start once the message loop runs, a device that is not
// there yet waited for, and minimising.
#include <filesystem>
#include <fstream>

#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

// Drives the real window with the same option sets the command line yields, then reads back the
// boxes, the serial component and the message boxes. Each test may replace the window through
// remake(), while the devices map and the watched directory live on for the whole test. A start is
// carried out later by the message loop, so the tests wait with qWait or qWaitFor before they
// judge it.
class StartOptionsTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The base set-up has to run first; the window is then made again so that it watches
        // deviceDir.
        remake();
    }

    // The window as the program makes it, watching deviceDir for new devices.
    void remake() {
        // The old window is destroyed before the next is built, so the two never exist side by
        // side.
        form.reset();
        TForm1::Services s = services();
        s.deviceDir = deviceDir.string();
        form = std::make_unique<TForm1>(std::move(s));
        form->SetInfoDialog(about.get());
        activate(form.get());
    }
    // A device node appears where devices appear.
    void nodeAppears(const char* name) { std::ofstream(deviceDir / name) << ""; }
    // Both signs are needed: the port is open and the Start button is greyed.
    bool running() const { return form->VaComm1->Active() && !Q(form->Start)->isEnabled(); }

    // Must stay declared before deviceDir, which is initialised from it; members are initialised
    // in order of declaration.
    const testsupport::ScratchDir scratch{"quilbe-dev"};
    const std::filesystem::path deviceDir = scratch.path();
};

struct Choice {
    const char* name;
    shell::StartOptions options;
    // Pointers to members rather than to boxes, so the table stays valid although each case gets a
    // new window.
    std::vector<vcl::TCheckBox * TForm1::*> checked; // every other box unchecked
    std::int32_t port;
    vacomm::TVaBaudrate baud;
    vacomm::TVaDatabits bits;
    vacomm::TVaStopbits stop;
    vacomm::TVaParity parity;
    const char* delay;
};

TEST_F(StartOptionsTest, EachOptionChoosesItsBoxAsAClickWould) {
    // Only boxes listed here are compared, so a new option box must be added or its state goes
    // unchecked.
    const std::vector<vcl::TCheckBox* TForm1::*> allBoxes = {
        &TForm1::Port1, &TForm1::Port2, &TForm1::bd24,  &TForm1::bd48,  &TForm1::bd96, &TForm1::bd192,
        &TForm1::Bit7,  &TForm1::Bit8,  &TForm1::Stop1, &TForm1::Stop2, &TForm1::ParN, &TForm1::ParE};
    const Choice cases[] = {
        {"every option other than the start",
         {.port = 2, .baud = 2400, .dataBits = 7, .stopBits = 2, .parity = shell::Parity::Even, .delayMs = 250},
         {&TForm1::Port2, &TForm1::bd24, &TForm1::Bit7, &TForm1::Stop2, &TForm1::ParE},
         2,
         vacomm::br2400,
         vacomm::db7,
         vacomm::sb2,
         vacomm::paEven,
         "250"},
        {"the start values, named",
         {.port = 1, .baud = 9600, .dataBits = 8, .stopBits = 1, .parity = shell::Parity::None, .delayMs = 0},
         {&TForm1::Port1, &TForm1::bd96, &TForm1::Bit8, &TForm1::Stop1, &TForm1::ParN},
         1,
         vacomm::br9600,
         vacomm::db8,
         vacomm::sb1,
         vacomm::paNone,
         "0"},
        {"one option, the rest as the window starts",
         {.baud = 19200},
         {&TForm1::Port1, &TForm1::bd192, &TForm1::Bit8, &TForm1::Stop1, &TForm1::ParN},
         1,
         vacomm::br19200,
         vacomm::db8,
         vacomm::sb1,
         vacomm::paNone,
         "0"},
        {"4800 and 500",
         {.baud = 4800, .delayMs = 500},
         {&TForm1::Port1, &TForm1::bd48, &TForm1::Bit8, &TForm1::Stop1, &TForm1::ParN},
         1,
         vacomm::br4800,
         vacomm::db8,
         vacomm::sb1,
         vacomm::paNone,
         "500"},
    };
    for (const Choice& c : cases) {
        // A new window for each case, so a choice from the case before cannot pass for this one's
        // result.
        remake();
        form->ApplyStartOptions(c.options);
        for (vcl::TCheckBox* TForm1::*box : allBoxes) {
            // In the first case Port2 is in the list and must be checked, while Port1 is not and
            // must be unchecked.
            const bool want = std::find(c.checked.begin(), c.checked.end(), box) != c.checked.end();
            EXPECT_EQ((form.get()->*box)->Checked(), want) << c.name << ": " << (form.get()->*box)->Caption();
        }
        EXPECT_EQ(form->VaComm1->PortNum(), c.port) << c.name;
        EXPECT_EQ(TForm1Access::PortNo(*form), c.port) << c.name;
        EXPECT_EQ(form->VaComm1->Baudrate(), c.baud) << c.name;
        EXPECT_EQ(form->VaComm1->Databits(), c.bits) << c.name;
        EXPECT_EQ(form->VaComm1->Stopbits(), c.stop) << c.name;
        EXPECT_EQ(form->VaComm1->Parity(), c.parity) << c.name;
        EXPECT_EQ(Q(form->Edit2)->text().toStdString(), c.delay) << c.name;
        // Lets the message loop run, so that a start wrongly queued would show up in the next
        // check.
        QTest::qWait(20);
        EXPECT_FALSE(form->VaComm1->Active()) << c.name << ": no Start asked";
        EXPECT_TRUE(boxes.empty()) << c.name;
    }
}

TEST_F(StartOptionsTest, StartIsPressedOnceTheMessageLoopRuns) {
    testsupport::Pty& pty = device(1);
    form->ApplyStartOptions({.baud = 19200, .start = true});
    EXPECT_FALSE(form->VaComm1->Active()) << "not before the window has shown";
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 3000));
    EXPECT_EQ(focused(), Q(form->Edit1));
    EXPECT_EQ(form->FormStyle(), vcl::fsStayOnTop);
    // Read from the terminal itself, which shows that the chosen 19200 reached the device and not
    // just the component.
    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetispeed(&t), B19200);
    pty.send("ab");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard && keyboard->typed() == "ab"; }, 3000));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(StartOptionsTest, AStartThatCannotOpenWarnsAndLeavesTheWindowIdle) {
    // There, and openable, but no terminal.
    devices[2] = (deviceDir / "not-a-tty").string();
    // The file exists before the options are applied, so the start is tried and fails instead of
    // waiting for a device.
    nodeAppears("not-a-tty");
    form->ApplyStartOptions({.port = 2, .start = true});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 3000));
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Warning);
    EXPECT_EQ(boxes[0].text, "Com2 kann nicht geöffnet werden !!!!");
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_TRUE(Q(form->GroupBox1)->isEnabled());
}

TEST_F(StartOptionsTest, ADeviceNotThereYetIsWaitedForAndStartFollowsWhenItAppears) {
    // No device is set up for COM 1 here, and that is what makes the start wait.
    form->ApplyStartOptions({.start = true});
    QTest::qWait(100);
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled()) << "idle while it waits";
    EXPECT_TRUE(boxes.empty()) << "a device still to come is no failure";

    nodeAppears("unrelated"); // something else appears: still nothing there for COM 1
    QTest::qWait(100);
    EXPECT_FALSE(form->VaComm1->Active());

    // The port gets its device before the node appears, so there is something to open once the new
    // node is noticed.
    testsupport::Pty& pty = device(1);
    nodeAppears("ttyUSB0");
    ASSERT_TRUE(QTest::qWaitFor([&] { return running(); }, 3000));
    pty.send("xy");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard && keyboard->typed() == "xy"; }, 3000));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(StartOptionsTest, TheUsersOwnStopOrStartEndsTheWait) {
    form->ApplyStartOptions({.start = true});
    QTest::qWait(100);
    click(form->Stop);
    // Device and node now both exist, which is enough to start in the test above; only the Stop
    // click differs.
    device(1);
    nodeAppears("ttyUSB0");
    QTest::qWait(200);
    EXPECT_FALSE(form->VaComm1->Active()) << "the user's Stop came after";

    remake();
    // Takes away the device set up in the first half, so COM 1 has nothing to open again.
    devices.erase(1);
    form->ApplyStartOptions({.start = true});
    QTest::qWait(100);
    click(form->Start); // fails: still nothing there
    // The user's own Start reports its failure at once, unlike the waiting start, which stays
    // silent.
    ASSERT_EQ(boxes.size(), 1u);
    boxes.clear();
    device(1);
    // A different name, because ttyUSB0 is still in the directory from the first half and would
    // not be a new node.
    nodeAppears("ttyUSB1");
    QTest::qWait(200);
    EXPECT_FALSE(form->VaComm1->Active()) << "the user's own Start ended the wait";
    EXPECT_TRUE(boxes.empty());
}

TEST_F(StartOptionsTest, MinimizedWithStartTypesMinimisedAndAloneOnlyMinimises) {
    device(1);
    form->ApplyStartOptions({.start = true, .minimized = true});
    // Both conditions are polled together, so the test does not depend on which comes first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return running() && Q(form.get())->isMinimized(); }, 3000));

    remake();
    form->ApplyStartOptions({.minimized = true});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Q(form.get())->isMinimized(); }, 3000));
    // The device from the first half is still set up, so the port stays closed because no start
    // was asked, not for want of a device.
    EXPECT_FALSE(form->VaComm1->Active());
}

} // namespace
