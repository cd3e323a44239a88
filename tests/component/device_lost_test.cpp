// SPDX-License-Identifier: MIT
// A device that vanishes while open (an unplugged adapter): reported once,
// released at once, waited for without polling, reopened with the settings in
// force when its name comes back. The "adapter" is a pseudo-terminal under a
// symbolic link; unplugging closes its master, plugging in points the link
// at a new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "SerialTestSupport.h"
#include "platform/vacomm/AdapterIdentity.h"
#include "platform/vacomm/CustomSpeed.h"
#include "platform/vacomm/VaComm.h"

namespace {

namespace fs = std::filesystem;
using namespace vacomm;
using namespace testsupport;

// Whether this process still has a descriptor open on `device`.
bool holdsDescriptorOn(const std::string& device) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && (target == device || target == device + " (deleted)")) return true;
    }
    return false;
}

class DeviceLostTest : public testing::Test {
protected:
    DeviceLostTest() {
        fs::create_directories(link().parent_path());
        fs::create_symlink(first->path(), link());
        comm.SetDeviceLookup([this](std::int32_t) { return link().string(); });
        comm.OnData = [this](TVaComm* sender, std::int32_t count) {
            counts.push_back(count);
            received += sender->ReadText();
        };
        comm.OnDeviceLost = [this](TVaComm* sender, const EVaCommError& error) {
            EXPECT_EQ(sender, &comm);
            lost.push_back(error);
        };
        comm.OnDeviceBack = [this](TVaComm* sender) {
            EXPECT_EQ(sender, &comm);
            ++back;
        };
    }

    fs::path link() const { return dir.path() / "dev" / "ttyQUILBE0"; }

    // Runs until the loss has been reported and everything it set off is done.
    void unplugAndSettle() {
        first->unplug();
        ASSERT_TRUE(ui.runUntil([&] { return !lost.empty(); }));
        ui.runFor();
    }

    ScratchDir dir;
    QueueDispatcher ui;
    std::unique_ptr<Pty> first = std::make_unique<Pty>();
    std::vector<std::int32_t> counts;
    std::string received;
    std::vector<EVaCommError> lost;
    int back = 0;
    TVaComm comm{ui};
};

TEST_F(DeviceLostTest, ReportedOnceReleasedAtOnceAndBackWithTheSettingsInForce) {
    comm.SetBaudrate(br19200);
    comm.SetStopbits(sb2);
    comm.Open();
    first->send("a");
    ASSERT_TRUE(ui.runUntil([&] { return received == "a"; }));

    const std::string firstName = first->path();
    unplugAndSettle();
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].osError(), EIO) << lost[0].what();
    EXPECT_EQ(lost[0].device(), link().string());
    EXPECT_FALSE(holdsDescriptorOn(firstName)) << "the dead descriptor is still held";
    EXPECT_TRUE(comm.Active()) << "the run goes on while the device is away";
    EXPECT_EQ(comm.ReadText(), "");
    EXPECT_THROW(comm.SetPortNum(2), EVaCommError);
    EXPECT_THROW(comm.Open(), EVaCommError);

    // Waiting costs nothing: no wake-ups, no calls, no further reports.
    const std::uint64_t wakeups = comm.ReaderWakeups();
    EXPECT_LE(wakeups, 3u) << "one for the byte, one for the hang-up";
    EXPECT_EQ(ui.runFor(), 0u);
    EXPECT_EQ(comm.ReaderWakeups(), wakeups);
    EXPECT_EQ(lost.size(), 1u);

    // The name comes back wrong first (a node not ready yet): the attempt
    // fails quietly and the next change of the name is tried again.
    RepointLink(link(), "/dev/quilbe-no-such-tty");
    ui.runFor();
    EXPECT_EQ(back, 0);
    EXPECT_TRUE(comm.Active());

    Pty second;
    RepointLink(link(), second.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_TRUE(comm.Active());
    EXPECT_TRUE(second.exclusive());
    std::uint32_t speed = 0;
    ASSERT_EQ(detail::GetLineSpeed(second.master(), speed), 0);
    EXPECT_EQ(speed, 19200u);
    termios tio{};
    ASSERT_EQ(tcgetattr(second.master(), &tio), 0);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);

    second.send("xyz");
    ASSERT_TRUE(ui.runUntil([&] { return received == "axyz"; }));
    EXPECT_EQ(counts.back(), 3);
    EXPECT_EQ(ui.runFor(), 0u);

    // And it can go away and come back again.
    second.unplug();
    ASSERT_TRUE(ui.runUntil([&] { return lost.size() == 2; }));
    Pty third;
    RepointLink(link(), third.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 2; }));
    third.send("!");
    ASSERT_TRUE(ui.runUntil([&] { return received == "axyz!"; }));
}

TEST_F(DeviceLostTest, TheWaitForTheDeviceRunsWhileTheLossReportIsOpen) {
    // The report is modal: its handler runs the user interface's messages
    // until the user closes it. The adapter comes back and sends meanwhile.
    std::unique_ptr<Pty> second;
    bool reportClosed = false;
    comm.OnDeviceLost = [&](TVaComm*, const EVaCommError& error) {
        lost.push_back(error);
        second = std::make_unique<Pty>();
        RepointLink(link(), second->path());
        EXPECT_TRUE(ui.runUntil([&] { return back == 1; })) << "not reopened while the report was open";
        second->send("meanwhile");
        EXPECT_TRUE(ui.runUntil([&] { return received == "meanwhile"; }));
        reportClosed = true;
    };
    comm.Open();
    first->unplug();
    ASSERT_TRUE(ui.runUntil([&] { return reportClosed; }));
    EXPECT_EQ(lost.size(), 1u);
    EXPECT_EQ(back, 1);
    EXPECT_EQ(received, "meanwhile");
    second->send("after");
    ASSERT_TRUE(ui.runUntil([&] { return received == "meanwhileafter"; }));
}

TEST_F(DeviceLostTest, ALossReportStillQueuedAtStopOrDestructionIsDropped) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "stopped");
        Pty device;
        auto owned = std::make_unique<TVaComm>(ui);
        owned->SetDeviceLookup([&](std::int32_t) { return device.path(); });
        int reports = 0;
        owned->OnDeviceLost = [&](TVaComm*, const EVaCommError&) { ++reports; };
        owned->OnHandlerException = [&](std::exception_ptr) { ++reports; };
        owned->Open();
        device.unplug();
        // The hang-up is the one call queued (the reader waits for it); it
        // releases the device and posts the report.
        ASSERT_TRUE(ui.waitQueued());
        ASSERT_EQ(ui.runQueued(), 1u);
        EXPECT_EQ(reports, 0);
        if (destroy) {
            owned.reset();
        } else {
            owned->Close();
        }
        ui.runFor();
        EXPECT_EQ(reports, 0);
    }
}

TEST_F(DeviceLostTest, ADifferentDeviceUnderTheOldNameIsNotOpenedTheSameOneIs) {
    // No by-id link: the adapter is known by its USB identity. The first and
    // the last pseudo-terminal play one adapter, the one between another.
    std::map<std::string, std::string> identities{{first->path(), "USB 0403:6001 serial A"}};
    comm.SetIdentityProbe([&](const std::string& device) {
        std::error_code ec;
        const auto it = identities.find(fs::canonical(device, ec).string());
        return it == identities.end() ? std::string() : it->second;
    });
    comm.Open();
    unplugAndSettle();

    Pty other;
    identities[other.path()] = "USB 0403:6001 serial B";
    testing::internal::CaptureStderr();
    RepointLink(link(), other.path());
    ui.runFor();
    RepointLink(link(), other.path()); // the name changes again: another try, no new log line
    ui.runFor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(back, 0);
    EXPECT_FALSE(other.exclusive()) << "a different device was opened";
    EXPECT_NE(log.find("serial B"), std::string::npos) << log;
    EXPECT_EQ(log.find("serial B"), log.rfind("serial B")) << "logged more than once: " << log;
    other.send("not for us");
    ui.runFor();
    EXPECT_EQ(received, "");
    EXPECT_TRUE(comm.Active()) << "still waiting";

    Pty same;
    identities[same.path()] = "USB 0403:6001 serial A";
    RepointLink(link(), same.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    EXPECT_TRUE(same.exclusive());
    same.send("ours");
    ASSERT_TRUE(ui.runUntil([&] { return received == "ours"; }));
    EXPECT_EQ(lost.size(), 1u);
}

TEST_F(DeviceLostTest, ANodeOfAnotherKindUnderTheOldNameIsNotOpenedTheDeviceLaterIs) {
    // None of these has a USB identity, just like the pseudo-terminal that
    // went; only their kind tells them apart.
    const fs::path file = dir.path() / "plain-file";
    { std::ofstream(file) << "not a terminal"; }
    comm.Open();
    unplugAndSettle();

    testing::internal::CaptureStderr();
    for (const std::string& wrong :
         {std::string("/dev/ptmx"), std::string("/dev/null"), file.string(), dir.path().string()}) {
        SCOPED_TRACE(wrong);
        RepointLink(link(), wrong);
        ui.runFor();
        RepointLink(link(), wrong); // the name changes again: another try, no new log line
        ui.runFor();
        EXPECT_EQ(back, 0);
        EXPECT_TRUE(comm.Active()) << "still waiting";
        EXPECT_FALSE(holdsDescriptorOn("/dev/ptmx")) << "the multiplexer was opened";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* refusal :
         {"pseudo-terminal multiplexer", "character device 1:3", "a regular file", "a directory"}) {
        EXPECT_NE(log.find(refusal), std::string::npos) << refusal << " not logged: " << log;
        EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << refusal << " logged more than once: " << log;
    }

    Pty second;
    RepointLink(link(), second.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    EXPECT_TRUE(second.exclusive());
    second.send("ours");
    ASSERT_TRUE(ui.runUntil([&] { return received == "ours"; }));
    EXPECT_EQ(lost.size(), 1u);
}

TEST_F(DeviceLostTest, ANodeSwappedInBetweenTheLookAndTheOpenIsNotTaken) {
    // The name is pointed at the multiplexer after the check by name passed
    // (the identity probe runs between the two): the opened descriptor tells.
    Pty second;
    bool swap = false;
    comm.SetIdentityProbe([&](const std::string&) {
        if (std::exchange(swap, false)) RepointLink(link(), "/dev/ptmx");
        return std::string();
    });
    comm.Open();
    unplugAndSettle();

    swap = true;
    testing::internal::CaptureStderr();
    RepointLink(link(), second.path());
    ui.runFor();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(swap) << "the name was never looked at";
    EXPECT_EQ(back, 0);
    EXPECT_FALSE(second.exclusive());
    EXPECT_NE(log.find("pseudo-terminal multiplexer"), std::string::npos) << log;
    EXPECT_EQ(log.find("multiplexer"), log.rfind("multiplexer")) << "logged more than once: " << log;

    RepointLink(link(), second.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    second.send("ours");
    ASSERT_TRUE(ui.runUntil([&] { return received == "ours"; }));
}

TEST_F(DeviceLostTest, AReopenThatFailsUnexpectedlyIsLoggedOrReportedAndTheWaitGoesOn) {
    std::vector<std::string> reported;
    comm.OnHandlerException = [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            reported.emplace_back(error.what());
        }
    };
    bool probeFails = false;
    comm.SetIdentityProbe([&](const std::string&) -> std::string {
        if (probeFails) throw std::runtime_error("identity unreadable");
        return {};
    });
    comm.Open();
    unplugAndSettle();

    // The device is there but the settings in force cannot be applied to it:
    // logged, not shown.
    comm.SetDatabits(db4);
    Pty second;
    testing::internal::CaptureStderr();
    RepointLink(link(), second.path());
    EXPECT_NO_THROW(ui.runFor());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("4 data bits"), std::string::npos) << log;
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(back, 0);

    // Anything else goes to the report; nothing reaches the event loop.
    probeFails = true;
    RepointLink(link(), second.path());
    EXPECT_NO_THROW(ui.runUntil([&] { return !reported.empty(); }));
    EXPECT_EQ(reported, std::vector<std::string>{"identity unreadable"});
    EXPECT_EQ(back, 0);
    EXPECT_TRUE(comm.Active());

    probeFails = false;
    comm.SetDatabits(db8);
    RepointLink(link(), second.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    second.send("on");
    ASSERT_TRUE(ui.runUntil([&] { return received == "on"; }));
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(DeviceLostTest, StopEndsTheWait) {
    comm.Open();
    unplugAndSettle();
    EXPECT_NO_THROW(comm.Close());
    EXPECT_FALSE(comm.Active());

    Pty second;
    RepointLink(link(), second.path());
    EXPECT_EQ(ui.runFor(), 0u);
    EXPECT_EQ(back, 0);
    EXPECT_FALSE(second.exclusive());
    TVaComm other(ui);
    other.SetDeviceLookup([&](std::int32_t) { return second.path(); });
    EXPECT_NO_THROW(other.Open()) << "a stopped port took the device all the same";
}

// A USB adapter's node is made before its driver takes opens, and without
// udev nothing about the name changes after. A locked pseudo-terminal plays
// it: its open fails (EIO) until it is unlocked, which the name does not show.
class LockedPty {
public:
    LockedPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (master_ < 0 || ::grantpt(master_) != 0) throw std::runtime_error("posix_openpt");
        path_ = ::ptsname(master_);
    }
    ~LockedPty() { ::close(master_); }
    LockedPty(const LockedPty&) = delete;
    LockedPty& operator=(const LockedPty&) = delete;
    const std::string& path() const { return path_; }
    void unlock() const { ASSERT_EQ(::unlockpt(master_), 0); }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int master_;
    std::string path_;
};

TEST_F(DeviceLostTest, ANodeThereButNotReadyIsTriedAgainForAWhileWithoutAChangeOfTheName) {
    comm.Open();
    unplugAndSettle();
    testing::internal::CaptureStderr();
    {
        const LockedPty adapter;
        RepointLink(link(), adapter.path());
        ui.runFor();
        EXPECT_EQ(back, 0);
        adapter.unlock();
        ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
        adapter.send("ready");
        ASSERT_TRUE(ui.runUntil([&] { return received == "ready"; }));
    }
    ASSERT_TRUE(ui.runUntil([&] { return lost.size() == 2; }));
    ui.runFor();

    // A node that stays unready is not polled for ever: the tries end, and
    // the next change of the name tries again.
    const LockedPty adapter;
    RepointLink(link(), adapter.path());
    ui.runFor(6s);
    const std::uint64_t wakeups = comm.ReaderWakeups();
    ui.runFor(3s);
    EXPECT_EQ(comm.ReaderWakeups(), wakeups) << "still trying a node that is not ready";
    EXPECT_EQ(back, 1);
    adapter.unlock();
    RepointLink(link(), adapter.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 2; }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("not reopened"), std::string::npos) << "a node not ready yet is no failure: " << log;
}

TEST_F(DeviceLostTest, TheNamesDirectoryMayVanishAndReturnToo) {
    // udev removes /dev/serial/by-id with the last adapter that had a link there.
    const fs::path byId = dir.path() / "serial" / "by-id";
    fs::create_directories(byId);
    fs::create_symlink(first->path(), byId / "usb-Maker_Cable-if00-port0");
    comm.SetDeviceLookup([&](std::int32_t) { return (byId / "usb-Maker_Cable-if00-port0").string(); });
    comm.Open();
    unplugAndSettle();

    fs::remove_all(dir.path() / "serial");
    ui.runFor();
    EXPECT_EQ(back, 0);

    Pty second;
    fs::create_directories(byId);
    fs::create_symlink(second.path(), byId / "usb-Maker_Cable-if00-port0");
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    second.send("back");
    ASSERT_TRUE(ui.runUntil([&] { return received == "back"; }));
}

TEST_F(DeviceLostTest, WithoutALossHandlerTheErrorIsReportedOnceAsAFailure) {
    comm.OnDeviceLost = nullptr;
    std::vector<int> reported;
    comm.OnHandlerException = [&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const EVaCommError& error) {
            reported.push_back(error.osError());
        }
    };
    comm.Open();
    first->unplug();
    ASSERT_TRUE(ui.runUntil([&] { return !reported.empty(); }));
    ui.runFor();
    EXPECT_EQ(reported, std::vector<int>{EIO});
}

TEST_F(DeviceLostTest, DestroyedWhileWaitingForTheDevice) {
    auto owned = std::make_unique<TVaComm>(ui);
    owned->SetDeviceLookup([this](std::int32_t) { return link().string(); });
    int lostCount = 0;
    owned->OnDeviceLost = [&](TVaComm*, const EVaCommError&) { ++lostCount; };
    owned->Open();
    first->unplug();
    ASSERT_TRUE(ui.runUntil([&] { return lostCount == 1; }));
    ui.runFor();   // now waiting on the name
    owned.reset(); // must end the wait and return
    Pty second;
    RepointLink(link(), second.path());
    EXPECT_EQ(ui.runFor(), 0u);
}

// The decision alone, over kinds of node and identities found.
TEST(TakeBackDecision, OnlyATerminalOfTheSameKindAndIdentity) {
    const detail::DeviceMark pty{detail::kPseudoTerminalKind, ""};
    const detail::DeviceMark usb{188, "USB 0403:6001 serial A"};
    const detail::DeviceMark byId{188, std::nullopt};
    const detail::DeviceMark bluetooth{216, ""};
    const detail::DeviceMark kindless{std::nullopt, ""}; // the multiplexer itself was the port
    const auto chr = [](unsigned ma, unsigned mi) { return std::pair<mode_t, dev_t>{S_IFCHR | 0620, makedev(ma, mi)}; };
    const std::pair<mode_t, dev_t> file{S_IFREG | 0644, 0};
    const std::pair<mode_t, dev_t> directory{S_IFDIR | 0755, 0};
    struct Case {
        const char* what;
        const detail::DeviceMark& mark;
        std::pair<mode_t, dev_t> node;
        std::string identity;
        bool taken;
        bool probed;
    };
    const Case cases[] = {
        {"a pty slave for a pty slave", pty, chr(136, 3), "", true, true},
        {"pty slaves of any Unix98 major are one kind", pty, chr(143, 0), "", true, true},
        {"the multiplexer for a pty", pty, chr(5, 2), "", false, false},
        {"/dev/tty for a pty", pty, chr(5, 0), "", false, false},
        {"/dev/null for a pty", pty, chr(1, 3), "", false, false},
        {"a regular file for a pty", pty, file, "", false, false},
        {"a directory for a pty", pty, directory, "", false, false},
        {"a USB serial node for a pty", pty, chr(188, 0), "", false, false},
        {"a pty slave with an identity for a pty", pty, chr(136, 3), "USB 0403:6001 serial A", false, true},
        {"the same USB adapter", usb, chr(188, 1), "USB 0403:6001 serial A", true, true},
        {"another USB adapter", usb, chr(188, 1), "USB 0403:6001 serial B", false, true},
        {"a USB node without identity", usb, chr(188, 0), "", false, true},
        {"the same identity on another driver", usb, chr(166, 0), "USB 0403:6001 serial A", false, false},
        {"the multiplexer for a USB adapter", usb, chr(5, 2), "USB 0403:6001 serial A", false, false},
        {"a by-id name on the same driver", byId, chr(188, 3), "whatever", true, false},
        {"a by-id name on a pty", byId, chr(136, 3), "", false, false},
        {"a by-id name on the multiplexer", byId, chr(5, 2), "", false, false},
        {"a Bluetooth binding back", bluetooth, chr(216, 0), "", true, true},
        {"a pty for a Bluetooth binding", bluetooth, chr(136, 0), "", false, false},
        {"nothing for a port of no kind", kindless, chr(5, 2), "", false, false},
        {"not even a pty for a port of no kind", kindless, chr(136, 0), "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        const std::string why = detail::whyNotTakenBack(c.mark, c.node.first, c.node.second, [&] {
            ++asked;
            return c.identity;
        });
        EXPECT_EQ(why.empty(), c.taken) << why;
        EXPECT_EQ(asked, c.probed ? 1 : 0);
    }
}

} // namespace
