// SPDX-License-Identifier: MIT
// A device another program has open without the lock (a `cat`, a terminal
// program) fails the open, under whatever name that program opened it; the
// scan of /proc that finds it, over a folder laid out like /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "LogText.h"
#include "SerialTestSupport.h"
#include "platform/log/Log.h"
#include "platform/vacomm/OtherHolders.h"
#include "platform/vacomm/VaComm.h"

namespace {

namespace fs = std::filesystem;
using namespace vacomm;
using namespace testsupport;

// A program that opened `path` itself, without flock: `sleep` with the device
// as its standard input. With `exclusive` it also marked the tty exclusive
// (which stops everyone but root).
Child OpenWithoutLock(const std::string& path, bool exclusive = false) {
    const posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
    if (exclusive && ::ioctl(fd.get(), TIOCEXCL) < 0)
        throw std::system_error(errno, std::generic_category(), "TIOCEXCL");
    Launch launch;
    launch.argv = {"sleep", "120"};
    launch.in = fd.get();
    std::string why;
    std::optional<Child> child = Child::Start(launch, why);
    if (!child) throw std::runtime_error("sleep: " + why);
    // Named as the scan will name it only once it runs sleep.
    const std::string comm = "/proc/" + std::to_string(child->pid()) + "/comm";
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    while (ReadFile(comm) != "sleep\n") {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sleep did not start");
        std::this_thread::sleep_for(1ms);
    }
    return std::move(*child);
}

class OtherHoldersTest : public testing::Test {
protected:
    OtherHoldersTest() {
        comm.SetDeviceLookup([this](std::int32_t) { return name; });
        logging::SetSink([this](std::string_view line) { log.emplace_back(line); });
    }
    ~OtherHoldersTest() override { logging::SetSink({}); }

    bool logged(const std::string& part) const {
        for (const std::string& line : log)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    ScratchDir dir;
    QueueDispatcher ui;
    Pty pty;
    std::string name = pty.path();
    std::vector<std::string> log;
    TVaComm comm{ui};
};

TEST_F(OtherHoldersTest, AProgramThatOpenedTheDeviceWithoutTheLockFailsTheOpenUntilItEnds) {
    const std::string link = (dir.path() / "ttyUSB0").string();
    ASSERT_EQ(::symlink(pty.path().c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        std::string heldAs;   // the name the other program opened
        std::string openedAs; // the name the port is opened by
        bool exclusive;
    };
    const Case cases[] = {
        {"the same name", pty.path(), pty.path(), false},
        {"the device under a link of its own", pty.path(), link, false},
        {"the link, the port by the device's own name", link, pty.path(), false},
        {"marked exclusive by it (stops us only when not root)", pty.path(), pty.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        name = c.openedAs;
        Child holder = OpenWithoutLock(c.heldAs, c.exclusive);
        const std::string who = "pid " + std::to_string(holder.pid()) + " (sleep)";
        try {
            comm.Open();
            ADD_FAILURE() << "open succeeded while another program holds the device";
        } catch (const EVaCommError& e) {
            EXPECT_EQ(e.device(), c.openedAs);
            if (c.exclusive && ::geteuid() != 0) {
                EXPECT_EQ(e.osError(), EBUSY) << e.what(); // refused by the kernel before any look
            } else {
                EXPECT_EQ(e.osError(), EBUSY);
                EXPECT_EQ(std::string(e.what()), "The device is open in another program, " + who + ": " + c.openedAs +
                                                     ": Device or resource busy");
            }
        }
        EXPECT_FALSE(comm.Active());
        EXPECT_EQ(comm.DeviceName(), "");
        EXPECT_EQ(pty.exclusive(), c.exclusive) << "the other program's mark is left as it was";
        {
            // The lock was given back.
            FlockHolder other(pty.path());
            EXPECT_TRUE(other.holding());
        }

        holder.stop();
        ::ioctl(pty.slave(), TIOCNXCL);
        ASSERT_NO_THROW(comm.Open());
        pty.send("ok");
        std::string received;
        comm.OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
        EXPECT_TRUE(ui.runUntil([&] { return received == "ok"; }));
        comm.Close();
        comm.OnData = nullptr;
    }
}

// socat making a virtual port keeps the slave open beside its master: it
// plays the device and reads nothing of the slave's.
TEST_F(OtherHoldersTest, TheProgramThatPlaysTheDeviceOnItsMasterIsNoOtherHolder) {
    const posix::UniqueFd slave(::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(slave);
    Launch launch;
    launch.argv = {"sleep", "120"};
    launch.in = slave.get();
    launch.out = pty.master();
    std::string why;
    std::optional<Child> device = Child::Start(launch, why);
    ASSERT_TRUE(device) << why;
    ASSERT_TRUE(ui.runUntil([&] { return ReadFile("/proc/" + std::to_string(device->pid()) + "/comm") == "sleep\n"; }));
    EXPECT_NO_THROW(comm.Open());
    comm.Close();
}

// A container's own pts instance numbers its terminals from 0 again: the
// same numbers there are another terminal, and who holds it no other holder.
TEST_F(OtherHoldersTest, TheSameNumberInAnotherPtsInstanceIsAnotherTerminal) {
    struct stat ours {};
    ASSERT_EQ(::stat(pty.path().c_str(), &ours), 0);
    const unsigned index = minor(ours.st_rdev) + (major(ours.st_rdev) - 136) * 256;
    const std::string pts = (dir.path() / "pts").string();
    fs::create_directories(pts);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the terminal of our number in a pts instance of its own, as
        // a container's program would, without its master (nor ours).
        ::close(pty.master());
        ::close(pty.slave());
        char ok = 0;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("devpts", pts.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") == 0) {
            const std::string ptmx = pts + "/ptmx";
            for (unsigned n = 0; n <= index; ++n) {
                const int master = ::open(ptmx.c_str(), O_RDWR | O_NOCTTY);
                unsigned got = 0;
                int unlock = 0;
                if (master < 0 || ::ioctl(master, TIOCGPTN, &got) < 0 || ::ioctl(master, TIOCSPTLCK, &unlock) < 0)
                    break;
                if (got != index) continue; // left open: keeps the numbers below ours taken
                const std::string slave = pts + "/" + std::to_string(got);
                if (::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0) ok = 1;
                ::close(master);
            }
        }
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    const bool told = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    const auto stop = [child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    };
    if (!told || ok == 0) {
        stop();
        GTEST_SKIP() << "no pts instance of its own here (needs root and mount namespaces)";
    }
    EXPECT_NO_THROW(comm.Open()) << "the other instance's terminal " << index << " was taken for ours";
    comm.Close();
    stop();
}

TEST_F(OtherHoldersTest, OurOwnDescriptorsAreNoOtherHolder) {
    // This process holds the slave (the Pty keeps one) and a second descriptor
    // of its own, opened on another thread.
    posix::UniqueFd own;
    std::thread([&] { own.reset(::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)); }).join();
    ASSERT_TRUE(own);
    EXPECT_NO_THROW(comm.Open());
}

TEST_F(OtherHoldersTest, AProgramThatTakesTheReturningDeviceFailsThatReopenAndTheWaitGoesOn) {
    const fs::path link = dir.path() / "dev" / "ttyQUILBE0";
    fs::create_directories(link.parent_path());
    auto first = std::make_unique<Pty>();
    fs::create_symlink(first->path(), link);
    name = link.string();
    int lost = 0;
    int back = 0;
    std::string received;
    comm.OnDeviceLost = [&](TVaComm*, const EVaCommError&) { ++lost; };
    comm.OnDeviceBack = [&](TVaComm*) { ++back; };
    comm.OnData = [&](TVaComm* sender, std::int32_t) { received += sender->ReadText(); };
    comm.Open();
    first->unplug();
    ASSERT_TRUE(ui.runUntil([&] { return lost == 1; }));
    ui.runFor();

    Pty second;
    {
        Child holder = OpenWithoutLock(second.path());
        RepointLink(link, second.path());
        const std::string who = "pid " + std::to_string(holder.pid()) + " (sleep)";
        ASSERT_TRUE(ui.runUntil([&] { return logged(who); }));
        ui.runFor();
        EXPECT_EQ(back, 0);
        EXPECT_TRUE(comm.Active()) << "still waiting";
        EXPECT_FALSE(second.exclusive());
        EXPECT_TRUE(logged("not reopened: The device is open in another program, " + who));
    }
    // The other program let go; plugged in again, it is taken back.
    RepointLink(link, second.path());
    ASSERT_TRUE(ui.runUntil([&] { return back == 1; }));
    second.send("z");
    ASSERT_TRUE(ui.runUntil([&] { return received == "z"; }));
    EXPECT_EQ(lost, 1);
}

// ---- the scan, over a folder laid out like /proc ----------------------------

// Looks at files as an ordinary user would while in scope: root reads
// everything, so a closed folder is only closed to someone else. Changes
// this thread's file-system user alone.
class AsOrdinaryUser {
public:
    AsOrdinaryUser() {
        if (::geteuid() == 0) ::setfsuid(65534);
    }
    ~AsOrdinaryUser() {
        if (::geteuid() == 0) ::setfsuid(0);
    }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;
};

TEST(HolderScan, FindsHoldersByTheDevicesNumberAndPassesOverWhatItCannotSee) {
    Pty pty;
    ScratchDir dir;
    const fs::path proc = dir.path() / "proc";
    fs::create_directories(proc);
    struct stat device {};
    ASSERT_EQ(::stat(pty.path().c_str(), &device), 0);
    const std::string otherName = (dir.path() / "by-id-link").string();
    ASSERT_EQ(::symlink(pty.path().c_str(), otherName.c_str()), 0);
    const fs::path closed = dir.path() / "closed";
    fs::create_directories(closed);
    ASSERT_EQ(::symlink(pty.path().c_str(), (closed / "tty").c_str()), 0);

    struct Process {
        const char* pid;
        std::vector<std::string> fds; // what each descriptor points at
        const char* comm;             // nullptr: no comm file
        bool fdsClosed = false;       // its descriptors cannot be looked at
    };
    const Process processes[] = {
        {"100", {"/dev/null", pty.path()}, "cat\n"},
        {"101", {otherName}, "term\n"},                           // by another name
        {"102", {pty.path()}, "quilbe\n"},                        // ourselves
        {"103", {pty.path()}, "hidden\n", true},                  // another user's
        {"104", {(closed / "tty").string()}, "half\n"},           // a descriptor it cannot follow
        {"105", {(dir.path() / "gone").string()}, "closed-it\n"}, // closed meanwhile
        {"106", {"/dev/null", "/dev/zero"}, "other\n"},           // other devices
        {"107", {pty.path()}, nullptr},                           // ended before its name was read
        {"108", {pty.path()}, "\x1b[31mred\\x\n"},                // names itself with escapes
        {"self", {pty.path()}, "self\n"},                         // not a process
        {"110", {"/dev/ptmx", pty.path()}, "socat\n"},            // the device's end: its master
        {"111", {"/dev/ptmx", pty.path()}, "mux\n"},              // another pseudo-terminal's master
    };
    for (const Process& p : processes) {
        const fs::path fds = proc / p.pid / "fd";
        fs::create_directories(fds);
        int n = 0;
        for (const std::string& target : p.fds) fs::create_symlink(target, fds / std::to_string(n++));
        if (p.comm) std::ofstream(proc / p.pid / "comm") << p.comm;
        if (p.fdsClosed) fs::permissions(fds, fs::perms::none);
    }
    const std::string index = pty.path().substr(pty.path().rfind('/') + 1);
    for (const auto& [pid, ttyIndex] : {std::pair{"110", index}, {"111", index + "9"}}) {
        fs::create_directories(proc / pid / "fdinfo");
        std::ofstream(proc / pid / "fdinfo" / "0")
            << "pos:\t0\nflags:\t02\nmnt_id:\t23\ntty-index:\t" << ttyIndex << "\n";
    }
    fs::create_directories(proc / "109"); // ended: no fd folder left
    fs::permissions(closed, fs::perms::none);
    // Open to the ordinary user down to the fixture (made 0700).
    fs::permissions(dir.path(),
                    fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);

    detail::HolderScan scan;
    {
        AsOrdinaryUser user;
        scan = detail::ScanHolders(proc.string(), device.st_rdev, device.st_dev, 102);
    }
    fs::permissions(closed, fs::perms::owner_all);
    fs::permissions(proc / "103" / "fd", fs::perms::owner_all);

    std::vector<std::string> found;
    for (const detail::Holder& h : scan.holders) found.push_back(std::to_string(h.pid) + " " + h.command);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"100 cat", "101 term", "107 ?", "108 \\x1b[31mred\\x5cx", "111 mux"}));
    EXPECT_EQ(scan.hidden, 2u) << "103 and 104 may hold it unseen";

    const std::vector<detail::Holder> many = {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}};
    EXPECT_EQ(detail::DescribeHolders(many), "pid 1 (a), pid 2 (b), pid 3 (c) and 2 more");

    // The real /proc: the test process itself, which holds the slave, is
    // skipped; with no other holder, nothing is found.
    EXPECT_TRUE(
        detail::ScanHolders("/proc", device.st_rdev, device.st_dev, static_cast<long>(::getpid())).holders.empty());
    EXPECT_TRUE(
        detail::ScanHolders((dir.path() / "no-proc").string(), device.st_rdev, device.st_dev, 0).holders.empty());
}

} // namespace
