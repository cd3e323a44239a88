// SPDX-License-Identifier: MIT
// Runs inside the virtual machine (tests/vm/vm_host_test.cpp boots it): the
// serial component on Debian's own drivers, ftdi_sio for QEMU's FTDI adapter
// (/dev/ttyUSB0) and 8250 for its 16550 UART (/dev/ttyS1), with the host
// playing the device at the far end of each; and the adapter unplugged and
// plugged in again on a real USB bus through QEMU's monitor.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "SerialTestSupport.h"
#include "VmLink.h"
#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/CustomSpeed.h"
#include "platform/vacomm/PortLookup.h"
#include "platform/vacomm/VaComm.h"

namespace {

namespace fs = std::filesystem;
using namespace vacomm;
using namespace testsupport;
using vm::HostLink;
using Clock = std::chrono::steady_clock;

struct Port {
    const char* what;
    const char* device;
    const char* hostEnd; // the host's name for the far end
};
const Port kFtdi{"FTDI adapter on ftdi_sio", "/dev/ttyUSB0", "ftdi"};
const Port kUart{"16550 UART on 8250", "/dev/ttyS1", "uart"};

void PrintTo(const Port& port, std::ostream* os) {
    *os << port.what;
}

// The panel's choices.
constexpr TVaBaudrate kPanelRates[] = {br2400, br4800, br9600, br19200};
constexpr TVaDatabits kPanelBits[] = {db7, db8};
constexpr TVaStopbits kPanelStops[] = {sb1, sb2};
constexpr TVaParity kPanelParities[] = {paNone, paEven};

// What the driver holds, read on a descriptor of the test's own (root passes
// the component's exclusive lock).
struct Held {
    std::uint32_t speed = 0;
    tcflag_t cflag = 0;
};
Held ReadBack(const std::string& device) {
    Held held;
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device << ": " << std::strerror(errno);
    if (fd < 0) return held;
    termios tio{};
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(detail::GetLineSpeed(fd, held.speed), 0);
    held.cflag = tio.c_cflag;
    ::close(fd);
    return held;
}

std::string Settings(TVaBaudrate rate, TVaDatabits bits, TVaStopbits stop, TVaParity parity) {
    static const char* const parities[] = {"none", "odd", "even", "mark", "space"};
    return std::to_string(BaudrateValue(rate)) + " " + std::to_string(static_cast<int>(bits) + 4) + " bits " +
           (stop == sb1   ? "1"
            : stop == sb2 ? "2"
                          : "1.5") +
           " stop " + parities[parity];
}

double CpuSeconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

class RealPort : public testing::TestWithParam<Port> {
protected:
    void SetUp() override {
        if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
        ASSERT_TRUE(fs::exists(GetParam().device)) << GetParam().device << " is missing";
        comm.SetDeviceLookup([](std::int32_t) { return std::string(GetParam().device); });
        comm.OnData = [this](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    }
    void TearDown() override {
        if (comm.Active()) comm.Close();
    }

    void set(TVaBaudrate rate, TVaDatabits bits, TVaStopbits stop, TVaParity parity) {
        comm.SetBaudrate(rate);
        comm.SetDatabits(bits);
        comm.SetStopbits(stop);
        comm.SetParity(parity);
    }
    void expectHeld(TVaBaudrate rate, TVaDatabits bits, TVaStopbits stop, TVaParity parity) {
        const Held held = ReadBack(GetParam().device);
        EXPECT_EQ(held.speed, BaudrateValue(rate));
        EXPECT_EQ(held.cflag & CSIZE, bits == db7 ? tcflag_t{CS7} : tcflag_t{CS8});
        EXPECT_EQ((held.cflag & CSTOPB) != 0, stop == sb2);
        EXPECT_EQ((held.cflag & PARENB) != 0, parity != paNone);
        EXPECT_EQ(held.cflag & PARODD, 0u);
    }

    HostLink host;
    QueueDispatcher ui;
    TVaComm comm{ui};
    std::string received;
};

TEST_P(RealPort, EverySettingOfThePanelIsAppliedAndReadBackAtOpenAndWhileOpen) {
    for (const TVaBaudrate rate : kPanelRates)
        for (const TVaDatabits bits : kPanelBits)
            for (const TVaStopbits stop : kPanelStops)
                for (const TVaParity parity : kPanelParities) {
                    SCOPED_TRACE(Settings(rate, bits, stop, parity));
                    set(rate, bits, stop, parity);
                    ASSERT_NO_THROW(comm.Open());
                    expectHeld(rate, bits, stop, parity);
                    comm.Close();
                }
    // While open, as the panel's boxes change them.
    set(br9600, db8, sb1, paNone);
    comm.Open();
    for (const TVaBaudrate rate : kPanelRates)
        for (const TVaDatabits bits : kPanelBits)
            for (const TVaStopbits stop : kPanelStops)
                for (const TVaParity parity : kPanelParities) {
                    SCOPED_TRACE(Settings(rate, bits, stop, parity) + ", changed while open");
                    ASSERT_NO_THROW(set(rate, bits, stop, parity));
                    expectHeld(rate, bits, stop, parity);
                }
}

TEST_P(RealPort, BytesFromTheDeviceArriveCompleteAndInOrderAtEachSpeed) {
    for (const TVaBaudrate rate : kPanelRates) {
        // A megabyte at the fastest speed of the panel through the adapter;
        // QEMU's UART takes a few kilobytes a second under TCG, whatever
        // the speed.
        const bool uart = GetParam().hostEnd == kUart.hostEnd;
        const std::uint64_t count = rate == br19200 ? (uart ? 1 << 15 : 1 << 20) : (uart ? 1 << 11 : 1 << 14);
        const auto seed = static_cast<std::uint32_t>(rate);
        SCOPED_TRACE(std::to_string(BaudrateValue(rate)) + " bits per second, " + std::to_string(count) + " bytes");
        received.clear();
        set(rate, db8, sb1, paNone);
        comm.Open();
        const auto start = Clock::now();
        const int ticket = host.post(std::string("send ") + GetParam().hostEnd + " " + std::to_string(seed) + " " +
                                     std::to_string(count));
        ui.runUntil([&] { return received.size() >= count; }, 120s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(host.wait(ticket).rfind("ok", 0), 0u);
        ui.runFor(200ms);
        ASSERT_EQ(received.size(), count);
        EXPECT_TRUE(received == vm::Stream(seed, count)) << "bytes lost, doubled or out of order";
        std::cout << GetParam().what << ": " << count << " bytes at " << BaudrateValue(rate) << " in " << seconds
                  << " s\n";
        comm.Close();
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, RealPort, testing::Values(kFtdi, kUart),
                         [](const testing::TestParamInfo<Port>& param) { return std::string(param.param.hostEnd); });

// What each driver does with settings outside the panel: refused ones fail
// the open with the component's words; the others are held.
TEST(DriverRefusals, WhatEachDriverRefusesFailsTheOpen) {
    HostLink host;
    if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    struct Row {
        const Port& port;
        TVaBaudrate rate;
        TVaDatabits bits;
        TVaStopbits stop;
        TVaParity parity;
        const char* refused; // in the error, or "" when held
    };
    const Row rows[] = {
        // ftdi_sio puts the size in force back for 6 bits (FTDI chips have 7
        // and 8 only): by what that size was, the request fails with EINVAL
        // or the read-back refuses it; either way the device is named.
        {kFtdi, br9600, db6, sb1, paNone, "/dev/ttyUSB0: Invalid argument"},
        {kFtdi, br9600, db8, sb1, paOdd, ""},
        // The chip's divisors come near enough to every rate of the list.
        {kFtdi, br110, db8, sb1, paNone, ""},
        {kFtdi, br14400, db8, sb1, paNone, ""},
        {kFtdi, br56000, db8, sb1, paNone, ""},
        {kFtdi, br115200, db8, sb1, paNone, ""},
        {kFtdi, br128000, db8, sb1, paNone, ""},
        {kFtdi, br256000, db8, sb1, paNone, ""},
        {kUart, br9600, db5, sb1, paNone, ""},
        {kUart, br9600, db6, sb1, paNone, ""},
        {kUart, br9600, db8, sb1, paMark, ""},
        {kUart, br110, db8, sb1, paNone, ""},
        {kUart, br14400, db8, sb1, paNone, ""},
        // Divisor 2 of 115200 runs at 57600, yet 8250 reads back the rate
        // asked for: nothing to tell from the read-back.
        {kUart, br56000, db8, sb1, paNone, ""},
        {kUart, br115200, db8, sb1, paNone, ""},
        // Above the UART's clock / 16: the driver keeps 115200 and says so.
        {kUart, br128000, db8, sb1, paNone, "The device refuses 128000 bits per second (runs at 115200)"},
        {kUart, br256000, db8, sb1, paNone, "The device refuses 256000 bits per second (runs at 115200)"},
    };
    for (const Row& row : rows) {
        const std::string what = std::string(row.port.what) + ", " + Settings(row.rate, row.bits, row.stop, row.parity);
        SCOPED_TRACE(what);
        QueueDispatcher ui;
        TVaComm comm(ui);
        comm.SetDeviceLookup([&](std::int32_t) { return std::string(row.port.device); });
        comm.SetBaudrate(row.rate);
        comm.SetDatabits(row.bits);
        comm.SetStopbits(row.stop);
        comm.SetParity(row.parity);
        std::string error;
        try {
            comm.Open();
        } catch (const EVaCommError& e) {
            error = e.what();
        }
        const Held held = ReadBack(row.port.device);
        std::cout << what << ": " << (error.empty() ? "held" : error) << " (driver: " << held.speed << " cflag 0x"
                  << std::hex << held.cflag << std::dec << ")\n";
        if (*row.refused) {
            EXPECT_NE(error.find(row.refused), std::string::npos) << error;
            EXPECT_FALSE(comm.Active());
        } else {
            EXPECT_EQ(error, "");
        }
        if (comm.Active()) comm.Close();
    }
}

TEST(RealLookup, ComOneIsTheAdapterComTwoTheUartTheConsoleNever) {
    HostLink host;
    if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    EXPECT_EQ(SystemDeviceFor(1), "/dev/ttyUSB0");
    EXPECT_EQ(SystemDeviceFor(2), "/dev/ttyS1") << "ttyS0 is the console";
    EXPECT_EQ(SystemDeviceFor(3), "") << "ttyS2 and ttyS3 have no UART";
    EXPECT_EQ(DeviceIdentity("/dev/ttyUSB0"), std::string("USB 0403:6001 serial ") + vm::kFtdiSerial);
    EXPECT_EQ(DeviceIdentity("/dev/ttyS1"), "");
    EXPECT_EQ(StableDevicePath("/dev/ttyUSB0"),
              std::string("/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_") + vm::kFtdiSerial + "-if00-port0");
}

// Whether this process holds a descriptor on `device`.
bool Holds(const std::string& device) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && (target == device || target == device + " (deleted)")) return true;
    }
    return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string PlugIn(const char* serial) {
    return std::string("hmp device_add usb-serial,id=ftdi0,bus=xhci.0,chardev=ftdi,serial=") + serial;
}

// The first ttyUSB node there is; empty when none.
std::string FirstUsbNode() {
    for (int i = 0; i < 8; ++i)
        if (fs::exists("/dev/ttyUSB" + std::to_string(i))) return "/dev/ttyUSB" + std::to_string(i);
    return {};
}

// What the kernel delivers when an adapter goes, as the component relies on
// it: the hang-up on the open descriptor (end of file on reading, EIO on
// writing), then the node and udev's by-id link removed; and a descriptor
// still held keeps the adapter's minor, so it comes back under another name
// until the descriptor is closed.
TEST(KernelUnplug, HangUpFirstThenTheNodeAndTheLinkGoAndAHeldDescriptorKeepsTheName) {
    HostLink host;
    if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    const std::string byId = StableDevicePath("/dev/ttyUSB0");
    ASSERT_NE(byId, "/dev/ttyUSB0") << "no by-id link from udev";
    posix::UniqueFd fd(::open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    posix::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event want{};
    want.events = EPOLLIN | EPOLLRDHUP;
    ASSERT_EQ(::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd.get(), &want), 0);
    posix::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), "/dev", IN_CREATE | IN_DELETE), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), fs::path(byId).parent_path().c_str(), IN_DELETE), 0);

    const auto start = Clock::now();
    const auto ms = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    epoll_event got{};
    ASSERT_EQ(::epoll_wait(ep.get(), &got, 1, 10'000), 1) << "no event on the descriptor";
    const double hangUp = ms();
    EXPECT_NE(got.events & EPOLLHUP, 0u) << "events 0x" << std::hex << got.events;
    // A hung-up terminal: reading gives the end of the file, writing EIO.
    char byte = 0;
    EXPECT_EQ(::read(fd.get(), &byte, 1), 0);
    errno = 0;
    EXPECT_EQ(::write(fd.get(), "x", 1), -1);
    const int writeErrno = errno;
    EXPECT_EQ(writeErrno, EIO);

    // The node and the link go while the descriptor is still held.
    double nodeGone = -1, linkGone = -1;
    const std::string link = fs::path(byId).filename().string();
    while ((nodeGone < 0 || linkGone < 0) && ms() < 10'000) {
        alignas(inotify_event) char buf[4096];
        const ssize_t len = ::read(watch.get(), buf, sizeof buf);
        if (len <= 0) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        for (ssize_t at = 0; at < len;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            const std::string name = e->len ? e->name : "";
            if ((e->mask & IN_DELETE) && name == "ttyUSB0") nodeGone = ms();
            if ((e->mask & IN_DELETE) && name == link) linkGone = ms();
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    std::cout << "unplug as the kernel delivers it: hang-up after " << hangUp << " ms (events 0x" << std::hex
              << got.events << std::dec << "), read: end of file, write: " << std::strerror(writeErrno)
              << ", node removed after " << nodeGone << " ms, by-id link removed after " << linkGone << " ms\n";
    EXPECT_GE(nodeGone, 0) << "the node stayed while held";
    EXPECT_GE(linkGone, 0) << "udev kept the link";

    // Back while the dead descriptor is held: another name.
    EXPECT_EQ(host.ask(PlugIn(vm::kFtdiSerial)), "");
    ASSERT_TRUE(WaitFor([] { return !FirstUsbNode().empty(); }));
    const std::string whileHeld = FirstUsbNode();
    EXPECT_EQ(whileHeld, "/dev/ttyUSB1");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(byId) && fs::canonical(byId) == whileHeld; }))
        << "the by-id link does not lead to the adapter's new name";

    // Released, the next return gets the old name again.
    fd.reset();
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(WaitFor([] { return FirstUsbNode().empty(); }));
    EXPECT_EQ(host.ask(PlugIn(vm::kFtdiSerial)), "");
    ASSERT_TRUE(WaitFor([] { return !FirstUsbNode().empty(); }));
    EXPECT_EQ(FirstUsbNode(), "/dev/ttyUSB0");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(byId); }));
}

TEST(Unplug, ReportedOnceWaitedForWithoutCpuAndTheSameAdapterOnlyIsTakenBack) {
    HostLink host;
    if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    QueueDispatcher ui;
    TVaComm comm(ui);
    std::string received;
    std::vector<EVaCommError> lost;
    int back = 0;
    comm.OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    comm.OnDeviceLost = [&](TVaComm*, const EVaCommError& error) { lost.push_back(error); };
    comm.OnDeviceBack = [&](TVaComm*) { ++back; };
    comm.SetPortNum(1);
    comm.Open();
    ASSERT_EQ(comm.DeviceName(), "/dev/ttyUSB0");

    const std::string first = vm::Stream(11, 4000);
    const int sent = host.post("send ftdi 11 4000");
    ASSERT_TRUE(ui.runUntil([&] { return received.size() >= first.size(); }, 60s));
    ASSERT_EQ(host.wait(sent).rfind("ok", 0), 0u);

    // Unplugged with the port open.
    const std::uint64_t wakeups = comm.ReaderWakeups();
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(ui.runUntil([&] { return !lost.empty(); }, 20s));
    std::cout << "unplugged: " << lost[0].what() << " (errno " << lost[0].osError() << "), reader woke "
              << comm.ReaderWakeups() - wakeups << " times\n";
    EXPECT_EQ(received, first) << "lost or added bytes at the unplug";
    EXPECT_FALSE(Holds("/dev/ttyUSB0")) << "the dead descriptor is still held";
    EXPECT_TRUE(WaitFor([] { return !fs::exists("/dev/ttyUSB0"); })) << "the node stayed";
    EXPECT_TRUE(WaitFor([] { return !fs::exists("/dev/serial"); })) << "udev kept the by-id link";
    EXPECT_TRUE(comm.Active());
    // udev's removal of the link is a change of the name waited on: one
    // attempt, which finds nothing.
    ui.runFor(500ms);

    // The wait: no calls, no wake-ups, no processor time.
    const std::uint64_t waiting = comm.ReaderWakeups();
    const double cpu = CpuSeconds();
    EXPECT_EQ(ui.runFor(2s), 0u);
    EXPECT_EQ(comm.ReaderWakeups(), waiting);
    EXPECT_LT(CpuSeconds() - cpu, 0.05) << "processor time spent waiting for the adapter";
    EXPECT_EQ(lost.size(), 1u);

    // The same adapter again: reopened with the settings in force.
    EXPECT_EQ(host.ask(PlugIn(vm::kFtdiSerial)), "");
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }, 30s)) << "not taken back";
    const int again = host.post("send ftdi 12 3000");
    ASSERT_TRUE(ui.runUntil([&] { return received.size() >= first.size() + 3000; }, 60s));
    EXPECT_EQ(host.wait(again).rfind("ok", 0), 0u);
    EXPECT_TRUE(received == first + vm::Stream(12, 3000));

    // Another adapter (another serial number) under the old node name: left
    // alone, the wait goes on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(ui.runUntil([&] { return lost.size() == 2; }, 20s));
    ASSERT_TRUE(WaitFor([] { return !fs::exists("/dev/ttyUSB0"); }));
    EXPECT_EQ(host.ask(PlugIn(vm::kOtherSerial)), "");
    ASSERT_TRUE(WaitFor([] { return DeviceIdentity("/dev/ttyUSB0").find(vm::kOtherSerial) != std::string::npos; }));
    ui.runFor(3s);
    const std::string log = testing::internal::GetCapturedStderr();
    std::cout << "another adapter: " << log << "\n";
    EXPECT_EQ(back, 1) << "another adapter was taken";
    EXPECT_FALSE(Holds("/dev/ttyUSB0"));
    EXPECT_TRUE(comm.Active()) << "still waiting";
    comm.Close();

    // As it was for the programs after this one.
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(WaitFor([] { return !fs::exists("/dev/ttyUSB0"); }));
    EXPECT_EQ(host.ask(PlugIn(vm::kFtdiSerial)), "");
    EXPECT_TRUE(WaitFor([] { return DeviceIdentity("/dev/ttyUSB0").find(vm::kFtdiSerial) != std::string::npos; }));
}

// Runs udevadm with these arguments; its output when it fails.
std::string Udevadm(std::vector<std::string> args) {
    Launch launch;
    launch.argv = {"udevadm"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    const RunResult r = Run(launch, 30s);
    return r.exitCode == 0 ? std::string() : r.output;
}

// Without udev's links (its queue held, the by-id folder gone) the adapter
// is known by the USB identity sysfs gives its node; and this time the
// adapter goes while bytes are still on their way.
TEST(Unplug, WithoutUdevTheIdentityDecidesAndAnotherAdapterIsLoggedOnce) {
    HostLink host;
    if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    if (!HaveTool("udevadm")) GTEST_SKIP() << "no udevadm (the host's udev package) in the guest";
    ASSERT_EQ(Udevadm({"control", "--stop-exec-queue"}), "");
    fs::remove_all("/dev/serial");

    QueueDispatcher ui;
    TVaComm comm(ui);
    std::string received;
    std::vector<EVaCommError> lost;
    int back = 0;
    comm.OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    comm.OnDeviceLost = [&](TVaComm*, const EVaCommError& error) { lost.push_back(error); };
    comm.OnDeviceBack = [&](TVaComm*) { ++back; };
    comm.Open();
    ASSERT_EQ(StableDevicePath(comm.DeviceName()), "/dev/ttyUSB0");

    // Unplugged while the stream comes in: what arrived is its beginning,
    // whole and in order.
    const std::string stream = vm::Stream(21, 60000);
    const int sending = host.post("send ftdi 21 60000");
    ASSERT_TRUE(ui.runUntil([&] { return received.size() >= 8000; }, 60s));
    EXPECT_EQ(host.wait(sending).rfind("ok", 0), 0u);
    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(ui.runUntil([&] { return !lost.empty(); }, 20s));
    ui.runFor(200ms);
    std::cout << "unplugged mid-text: " << received.size() << " of " << stream.size() << " bytes had arrived\n";
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_TRUE(stream.compare(0, received.size(), received) == 0) << "what arrived is not the stream's beginning";
    ASSERT_TRUE(WaitFor([] { return !fs::exists("/dev/ttyUSB0"); }));

    testing::internal::CaptureStderr();
    EXPECT_EQ(host.ask(PlugIn(vm::kOtherSerial)), "");
    ASSERT_TRUE(WaitFor([] { return DeviceIdentity("/dev/ttyUSB0").find(vm::kOtherSerial) != std::string::npos; }));
    ui.runFor(2s);
    const std::string log = testing::internal::GetCapturedStderr();
    std::cout << "another adapter: " << log;
    EXPECT_EQ(back, 0) << "another adapter was taken";
    EXPECT_FALSE(Holds("/dev/ttyUSB0"));
    EXPECT_NE(log.find(vm::kOtherSerial), std::string::npos) << log;
    EXPECT_EQ(log.find(vm::kOtherSerial), log.rfind(vm::kOtherSerial)) << "logged more than once: " << log;

    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    ASSERT_TRUE(WaitFor([] { return !fs::exists("/dev/ttyUSB0"); }));
    EXPECT_EQ(host.ask(PlugIn(vm::kFtdiSerial)), "");
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }, 30s)) << "the same adapter was not taken back";
    const std::size_t before = received.size();
    const std::string tail = vm::Stream(22, 2000);
    const int ticket = host.post("send ftdi 22 2000");
    ASSERT_TRUE(ui.runUntil([&] { return received.size() >= before + tail.size(); }, 60s));
    EXPECT_EQ(host.wait(ticket).rfind("ok", 0), 0u);
    ui.runFor(200ms);
    EXPECT_TRUE(received.size() >= tail.size() &&
                received.compare(received.size() - tail.size(), tail.size(), tail) == 0)
        << "the bytes after the return did not arrive whole";
    // QEMU still held the rest of the first stream at the unplug; a real
    // adapter loses it with the device.
    std::cout << "after the return: " << received.size() - before - tail.size()
              << " bytes of the old stream came first\n";
    comm.Close();

    // udev catches up: groups and links as before, for the programs after.
    EXPECT_EQ(Udevadm({"control", "--start-exec-queue"}), "");
    EXPECT_EQ(Udevadm({"trigger", "--action=add", "--subsystem-match=tty"}), "");
    EXPECT_EQ(Udevadm({"settle", "--timeout=20"}), "");
    EXPECT_TRUE(WaitFor([] { return StableDevicePath("/dev/ttyUSB0") != "/dev/ttyUSB0"; })) << "no by-id link again";
}

} // namespace
