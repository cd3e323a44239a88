// SPDX-License-Identifier: MIT
// TVaComm against pseudo-terminals: open and its failures, exclusive use,
// settings on the device, notifications and their hand-over, the read of all
// waiting bytes, close and destruction.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "SerialTestSupport.h"
#include "platform/vacomm/CustomSpeed.h"
#include "platform/vacomm/RateTable.h"
#include "platform/vacomm/VaComm.h"

namespace {

using namespace vacomm;
using namespace testsupport;

// Gives each test its own dispatcher, pseudo-terminal and closed component. Notifications wait in
// ui until the test runs the queue, so a test decides when a handler runs and can act between the
// arrival and the hand-over.
class VaCommTest : public testing::Test {
protected:
    // Whatever the port number, the lookup answers with this fixture's terminal. A test that needs
    // another device replaces the lookup before it opens.
    VaCommTest() {
        comm.SetDeviceLookup([this](std::int32_t) { return pty.path(); });
    }

    // Settings asked for through the master are those of the slave, the side the component opens.
    // That spares a second open of the slave, which the component's exclusive use would get in the
    // way of.
    termios deviceTermios() const {
        termios tio{};
        EXPECT_EQ(tcgetattr(pty.master(), &tio), 0);
        return tio;
    }
    // Gives the speed as a plain number of bits per second. The termios speed codes could not
    // express rates such as 14400, for which there is no standard constant.
    std::uint32_t deviceSpeed() const {
        std::uint32_t speed = 0;
        EXPECT_EQ(detail::GetLineSpeed(pty.master(), speed), 0);
        return speed;
    }

    // Members are destroyed in reverse order, so moving comm up would leave it with a dead
    // dispatcher reference during its own destruction.
    QueueDispatcher ui;
    Pty pty;
    TVaComm comm{ui}; // declared last: gone before the pty and the dispatcher
};

// The Count of every notification that ran, and what its handler read.
struct Recorder {
    std::vector<std::int32_t> counts;
    std::string received;
    // Set to false, the handler counts but leaves the bytes in the input queue, which is how a
    // test looks at unread data.
    bool read = true;

    // The handler keeps a pointer to this Recorder, so the Recorder must still exist whenever the
    // queue is run.
    void attach(TVaComm& comm) {
        comm.OnData = [this](TVaComm* sender, std::int32_t count) {
            counts.push_back(count);
            if (read) received += sender->ReadText();
        };
    }
};

// ---- settings ------------------------------------------------------------

TEST_F(VaCommTest, StartsWithTheDefaultsAndClosed) {
    EXPECT_EQ(comm.PortNum(), 1);
    EXPECT_EQ(comm.Baudrate(), br9600);
    EXPECT_EQ(comm.Databits(), db8);
    EXPECT_EQ(comm.Stopbits(), sb1);
    EXPECT_EQ(comm.Parity(), paNone);
    EXPECT_EQ(comm.FlowControl(), fcRtsCts);
    EXPECT_TRUE(comm.DTREnable());
    EXPECT_TRUE(comm.RTSEnable());
    EXPECT_EQ(TVaComm::ReadBufSize, 4096);
    EXPECT_EQ(TVaComm::WriteBufSize, 2048);
    EXPECT_FALSE(comm.Active());
    EXPECT_EQ(comm.DeviceName(), "");
    EXPECT_EQ(comm.ReadText(), "") << "a closed port has nothing to read";
}

// One component goes through all rows, so a row also shows that settings from the row before do
// not linger. Data bits and parity are set but not compared: a pseudo-terminal keeps 8 bits and no
// parity, and the open is expected to succeed on it regardless.
TEST_F(VaCommTest, OpenPutsTheSettingsInForceOnTheDeviceRawAndNonBlocking) {
    struct Case {
        TVaBaudrate rate;
        TVaStopbits stopbits;
    };
    const Case cases[] = {{br110, sb1},    {br2400, sb2},  {br9600, sb1},   {br14400, sb2},
                          {br19200, sb1},  {br56000, sb1}, {br115200, sb2}, {br128000, sb1},
                          {br256000, sb2}, {br38400, sb1}, {br57600, sb2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << BaudrateValue(c.rate) << " bps, stopbits " << c.stopbits);
        comm.SetBaudrate(c.rate);
        comm.SetStopbits(c.stopbits);
        comm.SetDatabits(db7);
        comm.SetParity(paEven);
        ASSERT_NO_THROW(comm.Open());
        EXPECT_TRUE(comm.Active());
        EXPECT_EQ(comm.DeviceName(), pty.path());

        EXPECT_EQ(deviceSpeed(), BaudrateValue(c.rate));
        const termios tio = deviceTermios();
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.stopbits == sb2);
        // Hardware flow control comes from the component's default, as no row sets it.
        EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
        // CREAD turns the receiver on. CLOCAL makes the terminal ignore the carrier line, so a
        // cable without it does not hold up the port.
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), CREAD | CLOCAL);
        // With one of these flags on, the terminal would alter or swallow input: ICRNL turns CR
        // into LF, ISTRIP cuts the eighth bit, IXON takes ^S and ^Q for itself.
        EXPECT_EQ(tio.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | INPCK), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // With VMIN and VTIME both 0 a read returns at once with what is there, and with nothing
        // if the queue is empty.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_TRUE(pty.exclusive());

        comm.Close();
        EXPECT_FALSE(comm.Active());
    }
}

// Each row of the rate table, on a real terminal: opened at, read back, and
// switched to while open from the row before.
TEST_F(VaCommTest, EveryRateOfTheTableOpensAndReadsBack) {
    for (const detail::Rate& row : detail::kRates) {
        SCOPED_TRACE(row.bitsPerSecond);
        comm.SetBaudrate(row.value);
        ASSERT_NO_THROW(comm.Open());
        EXPECT_EQ(deviceSpeed(), row.bitsPerSecond);
        // Rows marked kCustomSpeed have no termios constant to compare with; for them the number
        // read back above is the whole check.
        if (row.speed != detail::kCustomSpeed) {
            const termios tio = deviceTermios();
            EXPECT_EQ(cfgetospeed(&tio), row.speed);
        }
        comm.Close();
    }
    // The port opens at the rate of the last row, still set from the first loop. The first switch
    // therefore goes from the end of the table to its start.
    comm.Open();
    for (const detail::Rate& row : detail::kRates) {
        SCOPED_TRACE(row.bitsPerSecond);
        ASSERT_NO_THROW(comm.SetBaudrate(row.value));
        EXPECT_EQ(deviceSpeed(), row.bitsPerSecond);
        EXPECT_EQ(comm.Baudrate(), row.value);
    }
}

// The device is read straight after the setter returns, without running the queue or reopening:
// the setter itself does the work.
TEST_F(VaCommTest, ANewLineSettingWhileOpenIsAppliedAtOnce) {
    comm.Open();
    comm.SetBaudrate(br19200);
    EXPECT_EQ(deviceSpeed(), 19200u);
    comm.SetBaudrate(br14400);
    EXPECT_EQ(deviceSpeed(), 14400u);
    comm.SetBaudrate(br4800);
    EXPECT_EQ(deviceSpeed(), 4800u) << "back from a custom speed to a standard one";
    comm.SetStopbits(sb2);
    EXPECT_NE(deviceTermios().c_cflag & CSTOPB, 0u);
    comm.SetStopbits(sb1);
    EXPECT_EQ(deviceTermios().c_cflag & CSTOPB, 0u);
}

TEST_F(VaCommTest, ASettingTheDeviceCannotTakeWhileOpenIsRefusedAndTheOldOneStays) {
    comm.Open();
    // Two stop bits differ from the default of one. A refusal that fell back to the defaults, and
    // not to the previous value, would show in the checks below.
    comm.SetStopbits(sb2);
    // Closed, the same setter would store db4 and leave the refusal to Open. Open, it has to throw
    // and keep both the stored value and the device as they were.
    EXPECT_THROW(comm.SetDatabits(db4), EVaCommError);
    EXPECT_EQ(comm.Databits(), db8);
    EXPECT_THROW(comm.SetStopbits(sb15), EVaCommError);
    EXPECT_EQ(comm.Stopbits(), sb2);
    EXPECT_NE(deviceTermios().c_cflag & CSTOPB, 0u);
    EXPECT_TRUE(comm.Active());
}

// Only a change of number is refused. Setting the number already in force passes even while open,
// so code that assigns its whole configuration again does not fail.
TEST_F(VaCommTest, ANewPortNumberWhileOpenIsRefusedTheSameOneIsNothing) {
    comm.Open();
    try {
        comm.SetPortNum(2);
        FAIL() << "no exception";
    } catch (const EVaCommError& e) {
        EXPECT_STREQ(e.what(), "Can't perform this operation when port is open");
    }
    EXPECT_EQ(comm.PortNum(), 1);
    EXPECT_NO_THROW(comm.SetPortNum(1));
    comm.Close();
    comm.SetPortNum(2);
    EXPECT_EQ(comm.PortNum(), 2);
}

TEST_F(VaCommTest, OpenAsksTheLookupForThePortNumberInForce) {
    std::vector<std::int32_t> asked;
    // Records the numbers it is asked for. The comparison at the end also shows that one Open asks
    // exactly once, and with the number last set.
    comm.SetDeviceLookup([&](std::int32_t port) {
        asked.push_back(port);
        return pty.path();
    });
    comm.SetPortNum(2);
    EXPECT_TRUE(asked.empty()) << "a setter only stores";
    comm.Open();
    EXPECT_EQ(asked, std::vector<std::int32_t>{2});
}

// ---- exclusive use, failures, close --------------------------------------

TEST_F(VaCommTest, ASecondOpenOfTheSameDeviceFailsAndLeavesTheFirstWorking) {
    Recorder first;
    first.attach(comm);
    comm.Open();

    TVaComm second(ui);
    second.SetDeviceLookup([this](std::int32_t) { return pty.path(); });
    try {
        second.Open();
        FAIL() << "second open succeeded";
    } catch (const EVaCommError& e) {
        // The same code as when another program holds the device, so a caller recognises a port in
        // use by one value wherever the holder is.
        EXPECT_EQ(e.osError(), EWOULDBLOCK);
        EXPECT_EQ(e.device(), pty.path());
    }
    EXPECT_FALSE(second.Active());
    // The exclusive mark belongs to the terminal and not to a descriptor, so a clean-up that
    // cleared it blindly would strip it from the first component.
    EXPECT_TRUE(pty.exclusive()) << "the failed open must not take back the first one's mark";

    // The open state alone would not show damage to the first component's reader; received bytes
    // do.
    pty.send("ok");
    ASSERT_TRUE(ui.runUntil([&] { return first.received == "ok"; }));
}

TEST_F(VaCommTest, AnotherProgramHoldingTheDeviceMakesOpenFailUntilItLetsGo) {
    FlockHolder other(pty.path());
    ASSERT_TRUE(other.holding());
    try {
        comm.Open();
        FAIL() << "open succeeded";
    } catch (const EVaCommError& e) {
        EXPECT_EQ(e.osError(), EWOULDBLOCK);
    }
    EXPECT_FALSE(comm.Active());
    EXPECT_FALSE(pty.exclusive()) << "the other program's device is left as it was";
    // The component that failed is used again, without being rebuilt or set up anew. The failed
    // open must leave nothing behind in it.
    other.release();
    EXPECT_NO_THROW(comm.Open());
}

TEST_F(VaCommTest, CloseReleasesTheDeviceForTheNextUser) {
    comm.Open();
    comm.Close();
    EXPECT_FALSE(comm.Active());
    EXPECT_EQ(comm.DeviceName(), "");
    // The terminal lives on while the test holds its master, so Close has to take the mark back
    // and cannot count on the terminal going away.
    EXPECT_FALSE(pty.exclusive()) << "a user without root could not open it";

    // (Another process is not forked here: the closed port's reader may still
    // be on its way out, and a fork then counts it as leaked.)
    TVaComm next(ui);
    next.SetDeviceLookup([this](std::int32_t) { return pty.path(); });
    EXPECT_NO_THROW(next.Open());
}

TEST_F(VaCommTest, CloseOnAClosedPortDoesNothingAndOpenOnAnOpenPortIsRefused) {
    EXPECT_NO_THROW(comm.Close());
    comm.Open();
    // A second Open is an error and not a silent success. The exchange of a byte below shows that
    // the reader of the first one survived it.
    EXPECT_THROW(comm.Open(), EVaCommError);
    EXPECT_TRUE(comm.Active()) << "the refused open leaves the open port alone";
    Recorder rec;
    rec.attach(comm);
    pty.send("x");
    ASSERT_TRUE(ui.runUntil([&] { return rec.received == "x"; }));
    comm.Close();
    EXPECT_NO_THROW(comm.Close());
    comm.Open(); // from scratch after a close
    EXPECT_TRUE(comm.Active());
}

TEST_F(VaCommTest, AFailedOpenLeavesThePortClosedAndTheDeviceFree) {
    ScratchDir dir;
    const std::string plainFile = (dir.path() / "not-a-tty").string();
    std::ofstream(plainFile) << "x";

    // Each row names a way to fail and the full result: error number, device and exact message.
    // The rows fail at different stages, from the lookup through opening and exclusive use to the
    // line settings, so the clean-up is checked from each of these points.
    struct Case {
        const char* what;
        std::function<std::string(std::int32_t)> lookup;
        TVaDatabits databits;
        TVaStopbits stopbits;
        int osError;
        std::string device;
        std::string text;
    };
    const std::string ptyName = pty.path();
    const auto toPty = [ptyName](std::int32_t) { return ptyName; };
    const Case cases[] = {
        {"missing device", [](std::int32_t) { return std::string("/dev/quilbe-no-such-tty"); }, db8, sb1, ENOENT,
         "/dev/quilbe-no-such-tty", "Cannot open /dev/quilbe-no-such-tty: No such file or directory"},
        {"no device for the port number", [](std::int32_t) { return std::string(); }, db8, sb1, ENODEV, "",
         "No serial device for port 1: No such device"},
        {"not a terminal", [plainFile](std::int32_t) { return plainFile; }, db8, sb1, ENOTTY, plainFile,
         "Cannot take exclusive use of " + plainFile + ": Inappropriate ioctl for device"},
        {"4 data bits", toPty, db4, sb1, EINVAL, ptyName,
         "Serial devices take no 4 data bits: " + ptyName + ": Invalid argument"},
        {"1.5 stop bits", toPty, db8, sb15, EINVAL, ptyName,
         "Serial devices take no 1.5 stop bits: " + ptyName + ": Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TVaComm failing(ui);
        failing.SetDeviceLookup(c.lookup);
        // The component is still closed, so the setters store even values that no serial device
        // takes. The exception is due only in Open, which is why these calls stand outside the try
        // block.
        failing.SetDatabits(c.databits);
        failing.SetStopbits(c.stopbits);
        try {
            failing.Open();
            ADD_FAILURE() << "open succeeded";
        } catch (const EVaCommError& e) {
            EXPECT_EQ(e.osError(), c.osError) << e.what();
            EXPECT_EQ(e.device(), c.device);
            EXPECT_EQ(e.what(), c.text);
        }
        EXPECT_FALSE(failing.Active());
        EXPECT_EQ(failing.DeviceName(), "");
        EXPECT_FALSE(pty.exclusive());
        // Released: anyone can take it now, and this component opens from scratch.
        FlockHolder other(ptyName);
        EXPECT_TRUE(other.holding());
        other.release();
        // Only the lookup and the two settings are put right; the component is the one that
        // failed. In the row without a device this replaces just the lookup.
        failing.SetDeviceLookup(toPty);
        failing.SetDatabits(db8);
        failing.SetStopbits(sb1);
        EXPECT_NO_THROW(failing.Open());
    }
}

TEST_F(VaCommTest, ADriverThatDropsDataBitsOrParityFailsTheOpen) {
    // A pseudo-terminal's master is a terminal that keeps CS8 and clears
    // PARENB as its slave does, but is no slave: it stands for a real driver
    // that refuses the framing. Each open of it makes a new pair.
    const std::string driver = "/dev/ptmx";
    struct Case {
        TVaDatabits databits;
        TVaParity parity;
        const char* refused; // empty: the open succeeds
    };
    // The last row is the control: with 8 data bits and no parity the same device opens, so the
    // failures of the first two come from the framing and not from the device.
    const Case cases[] = {{db7, paNone, "7 data bits"}, {db8, paEven, "even parity"}, {db8, paNone, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "databits " << c.databits << " parity " << c.parity);
        TVaComm other(ui);
        other.SetDeviceLookup([&](std::int32_t) { return driver; });
        other.SetDatabits(c.databits);
        other.SetParity(c.parity);
        if (*c.refused == '\0') {
            EXPECT_NO_THROW(other.Open());
            continue;
        }
        try {
            other.Open();
            ADD_FAILURE() << "open succeeded with the wrong framing";
        } catch (const EVaCommError& e) {
            EXPECT_EQ(e.osError(), EINVAL) << e.what();
            EXPECT_EQ(e.device(), driver);
            EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
        }
        EXPECT_FALSE(other.Active());
        // An open of this device makes a new pair, but the lock goes by the file, which stays the
        // same. A lock left over from the failed open would therefore be noticed here.
        FlockHolder next(driver);
        EXPECT_TRUE(next.holding()) << "the device was not released";
    }
}

TEST_F(VaCommTest, PermissionDeniedFailsTheOpen) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root, which ignores the device's permissions";
    // The mode is changed before the open because permissions are checked only then; a descriptor
    // already open would keep working.
    ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    try {
        comm.Open();
        FAIL() << "open succeeded";
    } catch (const EVaCommError& e) {
        EXPECT_EQ(e.osError(), EACCES);
    }
    EXPECT_FALSE(comm.Active());
}

TEST_F(VaCommTest, ACloseThatFailsOnAHungUpDeviceStillClosesAndReleases) {
    // Both handlers feed one counter, so neither a data notification nor a loss report can slip
    // through unseen.
    int notified = 0;
    comm.OnData = [&](TVaComm*, std::int32_t) { ++notified; };
    comm.OnDeviceLost = [&](TVaComm*, const EVaCommError&) { ++notified; };
    comm.Open();
    pty.unplug(); // hung up before the reader's report has run
    // Close both throws and finishes its work. The caller learns of the error, yet the port counts
    // as closed and a repeated Close has nothing left to fail on.
    try {
        comm.Close();
        FAIL() << "close reported nothing";
    } catch (const EVaCommError& e) {
        EXPECT_EQ(e.osError(), EIO) << e.what();
        EXPECT_EQ(e.device(), pty.path());
    }
    EXPECT_FALSE(comm.Active());
    EXPECT_NO_THROW(comm.Close()) << "a second Stop completes";
    // Runs what the reader may have queued before the close. Without this the counter would be 0
    // simply because nothing had had a chance to run.
    ui.runFor();
    EXPECT_EQ(notified, 0) << "nothing is reported for a port already closed";

    Pty next;
    comm.SetDeviceLookup([&](std::int32_t) { return next.path(); });
    EXPECT_NO_THROW(comm.Open());
}

// ---- notifications and the read of all waiting bytes ---------------------

TEST_F(VaCommTest, EachArrivalIsOneNotification) {
    Recorder rec;
    rec.attach(comm);
    comm.Open();
    EXPECT_EQ(comm.ReadText(), "") << "nothing waits";

    // Waiting for the first notification before sending again keeps the two arrivals apart. Sent
    // back to back, they could be reported as one with a count of 3.
    pty.send("a");
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 1; }));
    pty.send("bc");
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 2; }));
    EXPECT_EQ(ui.runFor(), 0u) << "no notification without an arrival";
    EXPECT_EQ(rec.counts, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(rec.received, "abc");
}

TEST_F(VaCommTest, BytesLeftUnreadRaiseNothingUntilMoreArrive) {
    Recorder rec;
    rec.read = false;
    rec.attach(comm);
    comm.Open();

    pty.send("ab");
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 1; }));
    // A wait that reports readiness for as long as bytes are there would return over and over
    // while "ab" stays unread. An unchanged wakeup count shows that the reader sleeps instead.
    const std::uint64_t wakeups = comm.ReaderWakeups();
    EXPECT_EQ(ui.runFor(), 0u);
    EXPECT_EQ(comm.ReaderWakeups(), wakeups) << "the reader must not spin on waiting bytes";

    pty.send("c");
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 2; }));
    // The count is what waits in total, not what is new: 2 for "ab", then 3 once "c" has joined
    // the two unread bytes.
    EXPECT_EQ(rec.counts, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(comm.ReadText(), "abc");
}

TEST_F(VaCommTest, CountIsTakenRightBeforeTheHandler) {
    Recorder rec;
    rec.attach(comm);
    comm.Open();

    pty.send("abc");
    // The notification is queued but not run, as the test has not worked the queue yet. The count
    // expected later is 5 and not the 3 bytes that caused the notification.
    ASSERT_TRUE(ui.waitQueued());
    pty.send("de"); // arrives while the notification is on its way
    ASSERT_TRUE(pty.waitWaiting(5));
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 1; }));
    EXPECT_EQ(rec.counts[0], 5);
    EXPECT_EQ(rec.received, "abcde");
    // The later arrival was taken by that read: epoll checks readiness again
    // when it reports, so no empty notification follows.
    EXPECT_EQ(ui.runFor(), 0u);

    // Bytes that arrive during the handler, after its read, are announced once
    // it has returned.
    comm.OnData = [&](TVaComm* sender, std::int32_t count) {
        rec.counts.push_back(count);
        rec.received += sender->ReadText();
        // counts already holds the 5 from the first part, so the second entry is the call for "e".
        // That call sends "fg" after its own read, which must lead to a third call with a count of
        // 2.
        if (rec.counts.size() == 2) {
            pty.send("fg");
            ASSERT_TRUE(pty.waitWaiting(2));
        }
    };
    pty.send("e");
    ASSERT_TRUE(ui.runUntil([&] { return rec.counts.size() == 3; }));
    EXPECT_EQ(rec.counts, (std::vector<std::int32_t>{5, 1, 2}));
    EXPECT_EQ(rec.received, "abcdeefg");
}

TEST_F(VaCommTest, NotificationsNeverOverlap) {
    comm.Open();
    int depth = 0;
    int deepest = 0;
    int calls = 0;
    comm.OnData = [&](TVaComm* sender, std::int32_t) {
        ++calls;
        // depth goes up on entry and down on exit. Had the second call started inside the first,
        // deepest would be 2.
        deepest = std::max(deepest, ++depth);
        // The read comes first, so that "more" is an arrival of its own and not part of what this
        // call has already been told about.
        sender->ReadText();
        // Messages are processed inside the handler, as the typing routine
        // does; more bytes arrive meanwhile.
        if (calls == 1) {
            pty.send("more");
            ui.runFor(50ms);
        }
        --depth;
    };
    pty.send("first");
    ASSERT_TRUE(ui.runUntil([&] { return calls == 2; }));
    EXPECT_EQ(deepest, 1) << "the second notification ran inside the first";
}

TEST_F(VaCommTest, ReadTextTakesEveryWaitingByteInOrderBinaryIncluded) {
    Recorder rec;
    rec.attach(comm);
    comm.Open();

    // Every byte value, 0 and the ones a cooked terminal would act on (CR, LF,
    // ^C, ^S/^Q, DEL, 0xFF) included, more than the line discipline buffers.
    std::string burst;
    // As 7 is odd, a run of 256 steps visits all 256 byte values, and i / 256 shifts the next run
    // by one: byte 0 is 0, byte 256 is 1. A lost or repeated block of 256 bytes therefore changes
    // the sequence and is caught.
    for (int i = 0; i < 5000; ++i) burst.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    // The burst is larger than the terminal can hold, so a send from this thread could block with
    // nobody left to read.
    std::thread writer([&] { pty.send(burst); });
    const bool complete = ui.runUntil([&] { return rec.received.size() >= burst.size(); });
    // The join comes before the assertion. A failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    writer.join();
    ASSERT_TRUE(complete) << "got " << rec.received.size() << " bytes";
    EXPECT_TRUE(rec.received == burst) << "bytes lost, changed or out of order";
    EXPECT_EQ(comm.ReadText(), "");
}

TEST_F(VaCommTest, AFloodIsHandedOnOneInputQueueAtATimeCompletelyAndInOrder) {
    std::vector<std::size_t> reads;
    std::string received;
    // The size of each read is kept besides the data. With at most 4096 bytes a read, 20000 bytes
    // take at least five, so the handler has to be called again for what one read leaves behind.
    comm.OnData = [&](TVaComm* sender, std::int32_t) {
        const std::string text = sender->ReadText();
        reads.push_back(text.size());
        received += text;
    };
    comm.Open();

    std::string flood;
    // 251 does not divide the buffer size: byte 4096 has the value 80, not 0. A whole buffer lost
    // or swapped would break the pattern.
    for (int i = 0; i < 20000; ++i) flood.push_back(static_cast<char>(i % 251));
    // From a thread: the master's write blocks while the pseudo-terminal is full.
    std::thread writer([&] { pty.send(flood); });
    // Let the flood pile up behind the first notification before it runs, as
    // it does behind a handler that types slowly.
    const bool piled = ui.waitQueued() && pty.waitWaiting(TVaComm::ReadBufSize / 2);
    std::this_thread::sleep_for(kSettle);
    const bool complete = ui.runUntil([&] { return received.size() >= flood.size(); });
    writer.join();
    ASSERT_TRUE(piled);
    ASSERT_TRUE(complete) << "got " << received.size() << " bytes in " << reads.size() << " reads";
    EXPECT_TRUE(received == flood) << "bytes lost, changed or out of order";
    EXPECT_LE(*std::max_element(reads.begin(), reads.end()), static_cast<std::size_t>(TVaComm::ReadBufSize));
    EXPECT_EQ(ui.runFor(), 0u) << "notifications left over";
    EXPECT_EQ(comm.ReadText(), "");
}

TEST_F(VaCommTest, AnEscapingExceptionIsReportedAndReceivingGoesOn) {
    comm.Open();
    std::vector<std::string> reported;
    // An exception_ptr gives no access to its content, so it is thrown again to read the message.
    comm.OnHandlerException = [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reported.emplace_back(ex.what());
        }
    };
    int calls = 0;
    comm.OnData = [&](TVaComm*, std::int32_t) {
        // The first call fails before it reads, so "1" is still waiting when "2" arrives. The
        // second notification must come all the same.
        if (++calls == 1) throw std::runtime_error("handler failed");
    };
    pty.send("1");
    ASSERT_TRUE(ui.runUntil([&] { return calls == 1; }));
    EXPECT_EQ(reported, std::vector<std::string>{"handler failed"});
    pty.send("2");
    ASSERT_TRUE(ui.runUntil([&] { return calls == 2; }));
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(VaCommTest, WithoutAReceiverAnEscapingExceptionGoesToStandardError) {
    comm.Open();
    int calls = 0;
    comm.OnData = [&](TVaComm*, std::int32_t) {
        ++calls;
        throw std::runtime_error("nobody listens");
    };
    testing::internal::CaptureStderr();
    pty.send("1");
    // The result is kept and checked after the capture has ended. An ASSERT in between would leave
    // standard error redirected for the tests that follow.
    const bool ran = ui.runUntil([&] { return calls == 1; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_NE(err.find("nobody listens"), std::string::npos);
}

TEST_F(VaCommTest, ANotificationStillQueuedAtCloseNeverRunsTheHandler) {
    int calls = 0;
    comm.OnData = [&](TVaComm*, std::int32_t) { ++calls; };
    comm.Open();
    pty.send("late");
    ASSERT_TRUE(ui.waitQueued());
    comm.Close();
    // This runs the call that was queued before the close. It has to notice that its port is
    // closed and return without touching the handler.
    ui.runFor();
    EXPECT_EQ(calls, 0);
}

TEST_F(VaCommTest, StopAndStartInsideTheHandler) {
    // Stop while typing: the handler goes on, the rest of the port is gone;
    // Start again before it returns: the new run works at once.
    std::vector<std::string> texts;
    int calls = 0;
    comm.OnData = [&](TVaComm* sender, std::int32_t) {
        ++calls;
        texts.push_back(sender->ReadText());
        if (calls == 1) {
            // These seven bytes are known to be waiting when the port closes. They must turn up
            // neither in the read after Close nor in the new run, so texts holds just "old" and
            // "new".
            pty.send("dropped");
            ASSERT_TRUE(pty.waitWaiting(7));
            sender->Close();
            EXPECT_EQ(sender->ReadText(), "") << "a closed port has nothing to read";
            sender->Open(); // must not wait for the old reader, which waits for us
            pty.send("new");
            // The queue is run from inside the first handler, and the second call is awaited
            // there. A notification of the new run need not wait for the handler of the old run to
            // return.
            ui.runUntil([&] { return calls == 2; });
        }
    };
    comm.Open();
    pty.send("old");
    ASSERT_TRUE(ui.runUntil([&] { return calls == 2; }));
    EXPECT_EQ(texts, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(ui.runFor(), 0u);
}

TEST_F(VaCommTest, DestroyingTheComponentWhileItsReaderWaitsForTheHandOverDoesNotHang) {
    auto owned = std::make_unique<TVaComm>(ui);
    owned->SetDeviceLookup([this](std::int32_t) { return pty.path(); });
    int calls = 0;
    owned->OnData = [&](TVaComm*, std::int32_t) { ++calls; };
    owned->Open();
    pty.send("x");
    ASSERT_TRUE(ui.waitQueued()); // the reader now blocks until that call runs
    // The destructor runs on the thread that would have to work the queue, so waiting for the
    // blocked reader without waking it would be a deadlock.
    owned.reset();
    ui.runFor(); // the orphaned call must find its component gone
    EXPECT_EQ(calls, 0);
}

TEST_F(VaCommTest, DestroyingTheComponentInsideItsOwnHandlerIsSafe) {
    auto owned = std::make_unique<TVaComm>(ui);
    owned->SetDeviceLookup([this](std::int32_t) { return pty.path(); });
    std::vector<std::string> reported;
    bool ran = false;
    owned->OnData = [&](TVaComm*, std::int32_t) {
        ran = true;
        // The component goes away while its own handler is still on the stack, and the handler
        // then throws. The code that called it may no longer use the component, not even to look
        // for OnHandlerException, so the message is expected on standard error.
        owned.reset();
        throw std::runtime_error("after destruction");
    };
    owned->Open();
    testing::internal::CaptureStderr();
    pty.send("x");
    const bool done = ui.runUntil([&] { return ran; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    EXPECT_NE(err.find("after destruction"), std::string::npos);
}

} // namespace
