// SPDX-License-Identifier: MIT
// Runs inside the virtual machine (tests/vm/vm_host_test.cpp boots it): the
// program as a console user starts it, `quilbe --port 1 --baud 9600 --start`
// on Qt's offscreen platform with no session, so it types through uinput
// with the system's layout;
// the host sends through the FTDI adapter and an evdev reader of the test's
// own sees the keys. Then who may use /dev/uinput: a user without access gets
// the German report, and the package's udev rule gives the input group
// access.
#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Evdev.h"
#include "LogText.h"
#include "Process.h"
#include "VmLink.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::vm::EvdevReader;
using testsupport::vm::Stroke;

constexpr char kKeyboardName[] = "Quilbe virtual keyboard";
constexpr char kLog[] = "/tmp/quilbe-program.log";

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

gid_t GroupId(const char* name) {
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

class Program : public testing::Test {
protected:
    void SetUp() override {
        if (!host.usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
        ASSERT_TRUE(fs::exists("/dev/ttyUSB0"));
        // The console's layout is the system's: /etc/default/keyboard, the
        // guest's own over the host's (which may name any layout).
        static const bool mounted = ::mount("tmpfs", "/etc/default", "tmpfs", 0, "mode=0755") == 0;
        ASSERT_TRUE(mounted) << "cannot mount over /etc/default: " << std::strerror(errno);
        useLayout("us");
    }
    static void useLayout(const char* layout) {
        std::ofstream("/etc/default/keyboard") << "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"" << layout << "\"\n";
    }
    void TearDown() override {
        if (quilbe) quilbe->stop();
    }

    // Starts the program as the user starts it at the console.
    void start(std::vector<std::string> extra = {}, std::optional<testsupport::User> user = {}) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.emplace_back("QT_QPA_PLATFORM=offscreen");
        std::vector<std::string> argv{QUILBE_PROGRAM, "--port", "1", "--baud", "9600", "--start"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const int log = ::open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        testsupport::Launch launch;
        launch.argv = argv;
        launch.env = env;
        launch.cwd = "/tmp";
        launch.user = user;
        launch.out = log;
        launch.err = log;
        std::string why;
        quilbe = testsupport::Child::Start(launch, why);
        ::close(log);
        ASSERT_TRUE(quilbe) << why;
    }
    std::string log() const { return testsupport::ReadFile(kLog); }
    bool logShows(const std::string& text, std::chrono::milliseconds bound = 60s) const {
        return testsupport::PollUntil([&] { return log().find(text) != std::string::npos; }, bound);
    }
    void send(const std::string& text) { EXPECT_EQ(host.ask("text ftdi " + Hex(text)).rfind("ok", 0), 0u); }
    // Start makes the keyboard before it opens the port, and the driver drops
    // what arrives at a port nobody has open: wait for the program's open.
    bool portOpen(std::chrono::milliseconds bound = 60s) const {
        const std::string fds = "/proc/" + std::to_string(quilbe->pid()) + "/fd";
        return testsupport::PollUntil(
            [&] {
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator(fds, ec)) {
                    std::error_code link;
                    if (fs::read_symlink(fd.path(), link) == "/dev/ttyUSB0") return true;
                }
                return false;
            },
            bound);
    }

    testsupport::vm::HostLink host;
    std::optional<testsupport::Child> quilbe;
};

TEST_F(Program, TypesWhatTheAdapterReceivesThroughUinput) {
    start();
    // Start makes the keyboard; a sanitized Qt under TCG takes a while.
    EvdevReader reader = EvdevReader::Find(kKeyboardName, 60s);
    ASSERT_TRUE(reader.open()) << testsupport::Tail(log());
    EXPECT_TRUE(logShows("keys are typed through uinput", 5s)) << log();
    ASSERT_TRUE(portOpen()) << testsupport::Tail(log());
    send("Quilbe 42\r");
    const std::vector<Stroke> expected{{KEY_Q, true},  {KEY_U, false},    {KEY_I, false},     {KEY_L, false},
                                       {KEY_B, false}, {KEY_E, false},    {KEY_SPACE, false}, {KEY_4, false},
                                       {KEY_2, false}, {KEY_ENTER, false}};
    reader.readUntil([&](const auto&) { return reader.strokes().size() >= expected.size() && reader.down().empty(); },
                     30s);
    EXPECT_EQ(reader.strokes(), expected) << "seen" << testsupport::vm::Describe(reader.strokes()) << "\n" << log();
    EXPECT_TRUE(reader.kernelDown().empty());
}

TEST_F(Program, TypesWithTheSystemsLayout) {
    useLayout("de");
    start();
    EvdevReader reader = EvdevReader::Find(kKeyboardName, 60s);
    ASSERT_TRUE(reader.open()) << testsupport::Tail(log());
    ASSERT_TRUE(portOpen()) << testsupport::Tail(log());
    send("zyZ\xe4");
    const std::vector<Stroke> expected{{KEY_Y, false}, {KEY_Z, false}, {KEY_Y, true}, {KEY_APOSTROPHE, false}};
    reader.readUntil([&](const auto&) { return reader.strokes().size() >= expected.size() && reader.down().empty(); },
                     30s);
    EXPECT_EQ(reader.strokes(), expected) << "seen" << testsupport::vm::Describe(reader.strokes()) << "\n" << log();
}

TEST_F(Program, EndsOnTermMidTextWithNothingDown) {
    start({"--delay", "40"});
    EvdevReader reader = EvdevReader::Find(kKeyboardName, 60s);
    ASSERT_TRUE(reader.open()) << testsupport::Tail(log());
    ASSERT_TRUE(portOpen()) << testsupport::Tail(log());
    send("ABCDEFGHIJabcdefghijABCDEFGHIJabcdefghij");
    ASSERT_TRUE(reader.readUntil([&](const auto&) { return reader.strokes().size() >= 5; }, 30s)) << log();
    ASSERT_EQ(::kill(quilbe->pid(), SIGTERM), 0);
    EXPECT_EQ(quilbe->wait(20s), 0) << log();
    ASSERT_TRUE(reader.readToRemoval()) << "the keyboard outlived the program";
    EXPECT_LT(reader.strokes().size(), 40u) << "typing went on after TERM";
    EXPECT_TRUE(reader.down().empty()) << "keys left down";
}

// Processor time the process has used, in clock ticks (/proc/<pid>/stat).
long CpuTicks(pid_t pid) {
    const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Program, TheAdapterUnpluggedMidTextIsReportedOnceAndTypingResumesWhenItIsBack) {
    start();
    EvdevReader reader = EvdevReader::Find(kKeyboardName, 60s);
    ASSERT_TRUE(reader.open()) << testsupport::Tail(log());
    ASSERT_TRUE(portOpen()) << testsupport::Tail(log());
    send("abc");
    ASSERT_TRUE(reader.readUntil([&](const auto&) { return reader.strokes().size() >= 3; }, 30s)) << log();

    EXPECT_EQ(host.ask("hmp device_del ftdi0"), "");
    const std::string report = "Die Verbindung zu Com1 ist unterbrochen";
    ASSERT_TRUE(logShows(report, 30s)) << log();
    // Waiting costs the program nothing.
    std::this_thread::sleep_for(1s);
    const long before = CpuTicks(quilbe->pid());
    std::this_thread::sleep_for(3s);
    EXPECT_LE(CpuTicks(quilbe->pid()) - before, 5) << "clock ticks spent waiting for the adapter";

    EXPECT_EQ(host.ask(std::string("hmp device_add usb-serial,id=ftdi0,bus=xhci.0,chardev=ftdi,serial=") +
                       testsupport::vm::kFtdiSerial),
              "");
    ASSERT_TRUE(logShows("is back, receiving again", 30s)) << log();
    reader.clear();
    send("xyz");
    reader.readUntil([&](const auto&) { return reader.strokes().size() >= 3 && reader.down().empty(); }, 30s);
    EXPECT_EQ(reader.strokes(), (std::vector<Stroke>{{KEY_X, false}, {KEY_Y, false}, {KEY_Z, false}})) << log();
    EXPECT_EQ(Count(log(), report), 1u) << log();
}

TEST_F(Program, AUserWithoutAccessToUinputGetsTheGermanReport) {
    // As udev leaves the node without the package's rule.
    ASSERT_EQ(::chown("/dev/uinput", 0, 0), 0);
    ASSERT_EQ(::chmod("/dev/uinput", 0600), 0);
    const gid_t dialout = GroupId("dialout");
    ASSERT_NE(dialout, static_cast<gid_t>(-1));
    start({}, testsupport::User{65534, dialout});
    ASSERT_TRUE(logShows("Permission denied")) << log();
    ASSERT_TRUE(portOpen()) << log();
    // The first character asks for the keyboard again, and reports.
    send("x");
    EXPECT_TRUE(logShows("Kein Zugriff auf /dev/uinput, es können keine Tasten gesendet werden")) << log();
}

TEST_F(Program, ThePackagesUdevRuleGivesTheInputGroupAccess) {
    if (!testsupport::HaveTool("udevadm")) GTEST_SKIP() << "no udevadm (the host's udev package) in the guest";
    const gid_t input = GroupId("input");
    if (input == static_cast<gid_t>(-1)) GTEST_SKIP() << "the host has no group input";
    fs::create_directories("/run/udev/rules.d");
    fs::copy_file(QUILBE_UDEV_RULE, "/run/udev/rules.d/60-quilbe-uinput.rules", fs::copy_options::overwrite_existing);
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"udevadm", "control", "--reload"},
          std::vector<std::string>{"udevadm", "trigger", "--action=change", "--sysname-match=uinput"},
          std::vector<std::string>{"udevadm", "settle", "--timeout=20"}}) {
        testsupport::Launch launch;
        launch.argv = step;
        const testsupport::RunResult r = testsupport::Run(launch, 30s);
        ASSERT_EQ(r.exitCode, 0) << step[1] << ": " << r.output;
    }
    struct stat st {};
    ASSERT_EQ(::stat("/dev/uinput", &st), 0);
    EXPECT_EQ(st.st_gid, input);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // A member of input (the adapter's node opened to everyone for this).
    ASSERT_EQ(::chmod("/dev/ttyUSB0", 0666), 0);
    start({}, testsupport::User{65534, input});
    EvdevReader reader = EvdevReader::Find(kKeyboardName, 60s);
    ASSERT_TRUE(reader.open()) << testsupport::Tail(log());
    ASSERT_TRUE(portOpen()) << testsupport::Tail(log());
    send("ok");
    reader.readUntil([&](const auto&) { return reader.strokes().size() >= 2 && reader.down().empty(); }, 30s);
    EXPECT_EQ(reader.strokes(), (std::vector<Stroke>{{KEY_O, false}, {KEY_K, false}})) << log();
    ::chmod("/dev/ttyUSB0", 0660);
}

// The programs above run sanitized with the host's libraries in the chroot;
// AddressSanitizer needs the guest's /proc there to start at all, and must
// still report.
TEST(GuestSanitizers, AddressSanitizerReportsInsideTheGuest) {
#if defined(__SANITIZE_ADDRESS__)
    if (!testsupport::vm::HostLink().usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* bytes = new char[4];
            static_cast<char volatile*>(bytes)[4] = 1;
            delete[] bytes;
        },
        "heap-buffer-overflow");
#else
    GTEST_SKIP() << "not built with AddressSanitizer";
#endif
}

} // namespace
