// SPDX-License-Identifier: MIT
// TVaComm on Windows against the port COM1 of the run's own wine prefix, a
// pseudo-terminal played by socat: open and its failures, the settings on the
// line, notifications and their hand-over, the read of all waiting bytes, a
// flood, close and destruction, and the device that goes and comes back.
#include <gtest/gtest.h>

#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "SerialTestSupport.h"
#include "platform/vacomm/VaComm.h"
#include "platform/vacomm/win32/DeviceWatch.h"

namespace {

using namespace vacomm;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr char kCom1[] = "\\\\.\\COM1";

class Win32SerialTest : public testing::Test {
protected:
    void SetUp() override {
        if (!device.unavailable().empty()) GTEST_SKIP() << device.unavailable();
        comm = std::make_unique<TVaComm>(ui);
        comm->SetDeviceLookup([](std::int32_t) { return std::string(kCom1); });
    }

    QueueDispatcher ui;
    PlayedDevice device;
    std::unique_ptr<TVaComm> comm; // made after the device, gone before it
    void TearDown() override { comm.reset(); }
};

// The Count of every notification that ran, and what its handler read.
struct Recorder {
    std::vector<std::int32_t> counts;
    std::string received;
    bool read = true;

    void attach(TVaComm& comm) {
        comm.OnData = [this](TVaComm* sender, std::int32_t count) {
            counts.push_back(count);
            if (read) received += sender->ReadText();
        };
    }
};

std::string everyByte(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

// ---- open, settings, failures ---------------------------------------------

TEST_F(Win32SerialTest, OpensWithTheSettingsInForceOnTheLine) {
    struct Row {
        TVaBaudrate rate;
        TVaStopbits stop;
        DWORD bitsPerSecond;
        BYTE stopBits;
    };
    const Row rows[] = {{br9600, sb1, 9600, ONESTOPBIT},
                        {br19200, sb2, 19200, TWOSTOPBITS},
                        {br2400, sb1, 2400, ONESTOPBIT},
                        {br4800, sb2, 4800, TWOSTOPBITS}};
    for (const Row& row : rows) {
        comm->SetBaudrate(row.rate);
        comm->SetStopbits(row.stop);
        comm->Open();
        EXPECT_TRUE(comm->Active());
        EXPECT_EQ(comm->DeviceName(), kCom1);
        DCB dcb{};
        DWORD openError = 0;
        if (PeekCom1(dcb, openError)) {
            // Wine shares a port that Windows would refuse: the line shows.
            EXPECT_EQ(dcb.BaudRate, row.bitsPerSecond);
            EXPECT_EQ(dcb.ByteSize, 8);
            EXPECT_EQ(dcb.Parity, NOPARITY);
            EXPECT_EQ(dcb.StopBits, row.stopBits);
            EXPECT_TRUE(dcb.fOutxCtsFlow) << "RTS/CTS flow control";
            // Handshaking raises RTS; wine keeps it raised without handshaking.
            EXPECT_NE(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
            EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
            EXPECT_FALSE(dcb.fParity) << "no parity checking";
            EXPECT_FALSE(dcb.fNull) << "no null stripping";
        } else {
            EXPECT_EQ(openError, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "held exclusively";
        }
        EXPECT_THROW(comm->Open(), EVaCommError) << "an open port refuses Open";
        EXPECT_THROW(comm->SetPortNum(2), EVaCommError);
        comm->Close();
        EXPECT_FALSE(comm->Active());
        EXPECT_EQ(comm->DeviceName(), "");
    }
}

TEST_F(Win32SerialTest, ASettingTheLineDoesNotHoldFailsTheOpenAndLeavesThePortFree) {
    // A pseudo-terminal under wine keeps 8 data bits and no parity whatever
    // it is told (7E2 reads back 8N2): the refusal a real driver gives for a
    // setting it cannot do.
    comm->SetDatabits(db7);
    comm->SetParity(paEven);
    comm->SetStopbits(sb2);
    try {
        comm->Open();
        FAIL() << "opened with a setting the line does not hold";
    } catch (const EVaCommError& e) {
        EXPECT_EQ(e.osError(), ERROR_INVALID_PARAMETER);
        EXPECT_NE(std::string(e.what()).find("7 data bits"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("even parity"), std::string::npos) << e.what();
        EXPECT_EQ(e.device(), kCom1);
    }
    EXPECT_FALSE(comm->Active());

    // Free again, and a refused change while open keeps what is in force.
    comm->SetDatabits(db8);
    comm->SetParity(paNone);
    comm->Open();
    EXPECT_THROW(comm->SetDatabits(db7), EVaCommError);
    EXPECT_EQ(comm->Databits(), db8);
    EXPECT_NO_THROW(comm->SetBaudrate(br19200)) << "an accepted change applies at once";
    DCB dcb{};
    DWORD openError = 0;
    if (PeekCom1(dcb, openError)) {
        EXPECT_EQ(dcb.BaudRate, 19200u);
        EXPECT_EQ(dcb.ByteSize, 8) << "the refused change left the line as it was";
    }
    Recorder recorder;
    recorder.attach(*comm);
    device.write("still");
    EXPECT_TRUE(ui.runUntil([&] { return recorder.received == "still"; })) << recorder.received;
}

TEST_F(Win32SerialTest, OpenFailuresCarryTheWin32ErrorAndHoldNothing) {
    struct Row {
        const char* what;
        const char* device;
        bool unplug;
    };
    const Row rows[] = {
        {"a port the machine lacks", "\\\\.\\COM9", false},
        // Wine opens a port whose path is gone; the first call on it fails.
        {"a port whose device is unplugged", kCom1, true},
        {"no port at all", "", false},
    };
    for (const Row& row : rows) {
        if (row.unplug) device.unplug();
        comm->SetDeviceLookup([&](std::int32_t) { return std::string(row.device); });
        try {
            comm->Open();
            ADD_FAILURE() << row.what << ": opened";
        } catch (const EVaCommError& e) {
            EXPECT_NE(e.osError(), 0) << row.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("(error "), std::string::npos) << e.what();
        }
        EXPECT_FALSE(comm->Active()) << row.what;
    }
}

TEST_F(Win32SerialTest, WithoutALookupPortOneIsTheMachinesCom1) {
    // Wine lists COM1, COM2 and a COM3 it no longer leads anywhere.
    TVaComm own(ui);
    own.Open();
    EXPECT_EQ(own.DeviceName(), kCom1);
    EXPECT_THROW(own.SetPortNum(2), EVaCommError) << "refused while open";
    EXPECT_EQ(own.PortNum(), 1);
}

// ---- notifications and the read ---------------------------------------------

TEST_F(Win32SerialTest, EachArrivalIsANotificationWithTheBytesWaiting) {
    Recorder recorder;
    recorder.attach(*comm);
    comm->Open();
    EXPECT_EQ(ui.runFor(kSettle), 0u) << "nothing arrived, nothing to notify";

    Clock::time_point wrote;
    Clock::duration latency{};
    comm->OnData = [&](TVaComm* sender, std::int32_t count) {
        if (recorder.counts.empty()) latency = Clock::now() - wrote;
        recorder.counts.push_back(count);
        recorder.received += sender->ReadText();
    };
    wrote = Clock::now();
    device.write("hello");
    ASSERT_TRUE(ui.runUntil([&] { return recorder.received == "hello"; })) << recorder.received;
    ASSERT_FALSE(recorder.counts.empty());
    EXPECT_GE(recorder.counts.front(), 1);
    EXPECT_LE(recorder.counts.front(), 5);
    std::printf("first notification %.3f ms after the write\n",
                std::chrono::duration<double, std::milli>(latency).count());

    // Quiet: the reader sleeps in its read.
    const std::uint64_t wakeups = comm->ReaderWakeups();
    EXPECT_EQ(ui.runFor(kSettle), 0u);
    EXPECT_EQ(comm->ReaderWakeups(), wakeups) << "the reader woke with nothing arriving";
    EXPECT_EQ(comm->ReadText(), "") << "nothing waits: empty, at once";
}

TEST_F(Win32SerialTest, UnreadBytesWaitForTheNextArrivalAndCountWithIt) {
    Recorder recorder;
    recorder.read = false;
    recorder.attach(*comm);
    comm->Open();
    const std::string first = "abcdefghijklmnopqrst";
    device.write(first);
    ASSERT_TRUE(ui.runUntil([&] { return !recorder.counts.empty(); }));
    ui.runFor(kSettle);
    // One arrival, one notification; a second only when part of it came
    // while the first ran. Never one per unread byte.
    EXPECT_LE(recorder.counts.size(), 2u);
    const std::size_t before = recorder.counts.size();
    EXPECT_EQ(ui.runFor(kSettle), 0u) << "unread bytes raise no notification of their own";

    recorder.read = true;
    device.write("UV");
    ASSERT_TRUE(ui.runUntil([&] { return recorder.received == first + "UV"; })) << recorder.received;
    EXPECT_EQ(recorder.counts[before], static_cast<std::int32_t>(first.size()) + 2)
        << "the unread bytes count with the new ones";
}

TEST_F(Win32SerialTest, AReadOutsideANotificationKeepsTheOrderAndTheReaderGoesOn) {
    Recorder recorder;
    recorder.attach(*comm);
    comm->Open();
    // Nothing waits: the reader's read is under way and is ended by the read.
    EXPECT_EQ(comm->ReadText(), "");
    // The reader took the first byte and waits in its hand-over: the read
    // gives that byte first, then the queue's.
    device.write("order");
    ASSERT_TRUE(ui.waitQueued());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(comm->ReadText(), "order");
    ASSERT_TRUE(ui.runUntil([&] { return !recorder.counts.empty(); }));
    EXPECT_EQ(recorder.counts.front(), 0) << "its bytes were taken by the read before";
    EXPECT_EQ(recorder.received, "");

    device.write("next");
    EXPECT_TRUE(ui.runUntil([&] { return recorder.received == "next"; })) << recorder.received;
}

TEST_F(Win32SerialTest, TheReaderWaitsForTheHandlerAndArrivalsMeanwhileComeAfter) {
    std::atomic<int> inside{0};
    int overlapped = 0;
    std::string received;
    int calls = 0;
    comm->OnData = [&](TVaComm* sender, std::int32_t) {
        if (inside.fetch_add(1) != 0) ++overlapped;
        ++calls;
        received += sender->ReadText();
        if (calls == 1) {
            // More comes while this handler runs.
            device.write("later");
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(ui.queued(), 0u) << "the reader posted while its notification ran";
        }
        inside.fetch_sub(1);
    };
    comm->Open();
    device.write("first");
    ASSERT_TRUE(ui.runUntil([&] { return received == "firstlater"; })) << received;
    EXPECT_EQ(overlapped, 0);
    EXPECT_GE(calls, 2);
}

TEST_F(Win32SerialTest, AFloodArrivesWholeAndInOrderInBoundedReads) {
    const std::string sent = everyByte(100 * 1024);
    std::string received;
    std::size_t largest = 0;
    int notifications = 0;
    comm->OnData = [&](TVaComm* sender, std::int32_t) {
        ++notifications;
        const std::string part = sender->ReadText();
        largest = std::max(largest, part.size());
        received += part;
    };
    comm->Open();
    const auto start = Clock::now();
    std::thread writer([&] { device.write(sent); });
    const bool whole = ui.runUntil([&] { return received.size() >= sent.size(); }, 60s);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    ASSERT_TRUE(whole) << received.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(received == sent) << "bytes lost, changed or out of order";
    EXPECT_LE(largest, static_cast<std::size_t>(TVaComm::ReadBufSize));
    std::printf("100 KiB in %.3f s (%.0f KiB/s), %d notifications, largest read %zu bytes\n", seconds, 100 / seconds,
                notifications, largest);
}

TEST_F(Win32SerialTest, BytesNoHandlerReadsAreKeptInOrderAndNothingSpins) {
    int calls = 0;
    comm->OnData = [&](TVaComm*, std::int32_t) { ++calls; };
    comm->Open();
    // More than the reader keeps aside (64 KiB): the rest stays with the
    // device's side until reads make room.
    const std::string sent = everyByte(80 * 1024);
    std::thread writer([&] { device.write(sent); });
    ASSERT_TRUE(ui.runUntil([&] { return calls > 0; }));
    while (ui.runFor(kSettle) > 0) {
    }
    const int settled = calls;
    const std::uint64_t wakeups = comm->ReaderWakeups();
    EXPECT_EQ(ui.runFor(kSettle), 0u);
    EXPECT_EQ(comm->ReaderWakeups(), wakeups) << "the reader spins at its bound";

    std::string received;
    const auto deadline = Clock::now() + kLiveness;
    while (received.size() < sent.size() && Clock::now() < deadline) {
        received += comm->ReadText();
        ui.runFor(5ms);
    }
    writer.join();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes, or out of order";
    std::printf("%d notifications before the bound held the reader\n", settled);
}

TEST_F(Win32SerialTest, AHandlerExceptionIsReportedAndTheReaderGoesOn) {
    std::vector<std::string> reported;
    comm->OnHandlerException = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            reported.push_back(e.what());
        }
    };
    std::string received;
    comm->OnData = [&](TVaComm* sender, std::int32_t) {
        received += sender->ReadText();
        if (received == "x") throw std::runtime_error("handler failed");
    };
    comm->Open();
    device.write("x");
    ASSERT_TRUE(ui.runUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported.front(), "handler failed");
    device.write("y");
    EXPECT_TRUE(ui.runUntil([&] { return received == "xy"; })) << received;
}

// ---- close and destruction -------------------------------------------------

TEST_F(Win32SerialTest, CloseWithinAHandlerEndsTheNotificationsAndFreesThePort) {
    int calls = 0;
    std::string afterClose = "unset";
    comm->OnData = [&](TVaComm* sender, std::int32_t) {
        ++calls;
        sender->Close();
        afterClose = sender->ReadText();
    };
    comm->Open();
    device.write("one");
    ASSERT_TRUE(ui.runUntil([&] { return calls == 1; }));
    EXPECT_FALSE(comm->Active());
    EXPECT_EQ(afterClose, "") << "a closed port has nothing to read";
    device.write("two");
    EXPECT_EQ(ui.runFor(kSettle), 0u);
    EXPECT_EQ(calls, 1);

    // Free: opened again, and what comes now is notified.
    std::string received;
    comm->OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    comm->Open();
    device.write("three");
    EXPECT_TRUE(ui.runUntil([&] { return received.find("three") != std::string::npos; })) << received;
}

TEST_F(Win32SerialTest, DestructionWhileANotificationWaitsLeavesAHarmlessCall) {
    int calls = 0;
    comm->OnData = [&](TVaComm*, std::int32_t) { ++calls; };
    comm->Open();
    device.write("pending");
    ASSERT_TRUE(ui.waitQueued());
    comm.reset(); // the reader waits in its hand-over
    EXPECT_GE(ui.runFor(kSettle), 1u);
    EXPECT_EQ(calls, 0);
}

// ---- the device goes and comes back ----------------------------------------

// Plays the system's part: Windows sends WM_DEVICECHANGE to a window
// registered for device arrivals when an adapter is plugged in; wine sends
// nothing for a serial port. Sent, as the system sends it: a message with a
// pointer cannot be posted.
bool announceArrival(HWND window) {
    DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
    arrival.dbcc_size = sizeof arrival;
    arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival),
                                 SMTO_ABORTIFHUNG, 5000, &result) != 0;
}

HWND deviceWatchWindow() {
    return ::FindWindowExW(HWND_MESSAGE, nullptr, win32::kDeviceWatchClass, nullptr);
}

TEST_F(Win32SerialTest, AnUnpluggedDeviceIsReportedOnceReleasedAndTakenBackOnArrival) {
    std::vector<EVaCommError> lost;
    int back = 0;
    std::string received;
    comm->OnDeviceLost = [&](TVaComm*, const EVaCommError& e) { lost.push_back(e); };
    comm->OnDeviceBack = [&](TVaComm*) { ++back; };
    comm->OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    comm->Open();
    device.write("before");
    ASSERT_TRUE(ui.runUntil([&] { return received == "before"; }));
    const std::string terminal = device.terminal();
    ASSERT_FALSE(terminal.empty());

    const auto unplugged = Clock::now();
    device.unplug();
    ASSERT_TRUE(ui.runUntil([&] { return !lost.empty(); }));
    std::printf("loss reported %.1f ms after the unplug began\n",
                std::chrono::duration<double, std::milli>(Clock::now() - unplugged).count());
    EXPECT_EQ(lost.front().osError(), ERROR_BROKEN_PIPE) << lost.front().what();
    EXPECT_EQ(lost.front().device(), kCom1);
    EXPECT_TRUE(comm->Active()) << "the port stays open, waiting";
    // Released at once: the terminal lives on only while a handle holds it.
    EXPECT_FALSE(PlayedDevice::unixPathExists(terminal)) << terminal << " still held";
    EXPECT_EQ(comm->ReadText(), "");

    // The wait: a window of the component's own, and no polling.
    ASSERT_TRUE(ui.runUntil([] { return deviceWatchWindow() != nullptr; }));
    ui.runFor(kSettle);
    const std::uint64_t wakeups = comm->ReaderWakeups();
    EXPECT_EQ(ui.runFor(kSettle), 0u);
    EXPECT_EQ(comm->ReaderWakeups(), wakeups) << "the reader woke while nothing happened";

    // An arrival while the device is still gone: tried, not taken.
    ASSERT_TRUE(announceArrival(deviceWatchWindow()));
    EXPECT_TRUE(ui.runUntil([&] { return comm->ReaderWakeups() > wakeups; }));
    ui.runFor(kSettle);
    EXPECT_EQ(back, 0);

    // Plugged in again: wine sends nothing, so nothing is taken back...
    device.plug();
    EXPECT_EQ(ui.runFor(kSettle), 0u);
    EXPECT_EQ(back, 0);
    // ...until the arrival Windows would send.
    ASSERT_TRUE(announceArrival(deviceWatchWindow()));
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    EXPECT_EQ(lost.size(), 1u) << "reported once";
    EXPECT_TRUE(ui.runUntil([] { return deviceWatchWindow() == nullptr; })) << "the watch ends with the wait";

    device.write("after");
    EXPECT_TRUE(ui.runUntil([&] { return received == "beforeafter"; })) << received;
    EXPECT_EQ(lost.size(), 1u);
}

TEST_F(Win32SerialTest, CloseEndsTheWaitForAVanishedDevice) {
    int lost = 0;
    comm->OnDeviceLost = [&](TVaComm*, const EVaCommError&) { ++lost; };
    comm->Open();
    device.unplug();
    ASSERT_TRUE(ui.runUntil([&] { return lost == 1; }));
    ASSERT_TRUE(ui.runUntil([] { return deviceWatchWindow() != nullptr; }));
    EXPECT_NO_THROW(comm->Close()) << "nothing left to release";
    EXPECT_FALSE(comm->Active());
    EXPECT_EQ(deviceWatchWindow(), nullptr) << "the reader and its window are gone";

    // Plugged in again, the port opens anew.
    device.plug();
    comm->Open();
    EXPECT_TRUE(comm->Active());
}

} // namespace
