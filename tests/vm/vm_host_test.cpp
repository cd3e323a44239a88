// SPDX-License-Identifier: MIT
// The host's side of the tests on a real kernel: makes the image
// (scripts/vm/image), boots it once (scripts/vm/qemu) with the guest's test
// programs as its plan, plays the far ends of the FTDI adapter and the UART
// and drives QEMU's monitor for the guest's requests (VmLink.h), and reports
// each guest program's result as one test here.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogText.h"
#include "Process.h"
#include "VmLink.h"
#include "platform/posix/UniqueFd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using posix::UniqueFd;
using testsupport::ReadFile;
using testsupport::ScratchDir;
using Clock = std::chrono::steady_clock;

// The guest's programs, in the order they run.
struct GuestProgram {
    const char* name;
    const char* path;
};
constexpr GuestProgram kPrograms[] = {
    {"uinput", QUILBE_VM_GUEST_UINPUT},
    {"serial", QUILBE_VM_GUEST_SERIAL},
    {"program", QUILBE_VM_GUEST_PROGRAM},
};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

UniqueFd Listen(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 1) != 0)
        return {};
    return fd;
}

// One boot for the whole suite: its results, kept for the tests.
class Machine {
public:
    std::string skipReason;
    std::string failure;
    std::string console;
    std::map<std::string, std::string> logs;
    std::map<std::string, int> statuses;

    void run();

private:
    bool boot();
    void serve();
    std::string handle(const std::string& request);
    std::string monitor(const std::string& command);
    bool send(int fd, const std::string& bytes);
    void drain();

    ScratchDir share_{"quilbe-vm"};
    fs::path image_;
    std::optional<testsupport::Child> qemu_;
    UniqueFd ftdi_, uart_, monitor_;
    std::set<std::string> served_; // requests answered
};

void Machine::run() {
    const auto start = Clock::now();
    if (!testsupport::HaveTool("qemu-system-x86_64")) {
        skipReason = "qemu-system-x86_64 is not installed (scripts/deps installs qemu-system-x86)";
        return;
    }
    image_ = fs::path(QUILBE_VM_IMAGE_DIR);
    testsupport::Launch make;
    make.argv = {QUILBE_SOURCE_DIR "/scripts/vm/image", image_.string()};
    const testsupport::RunResult made = testsupport::Run(make, 300s);
    if (made.exitCode != 0) {
        skipReason = "no image for the virtual machine (Debian's kernel package could not be fetched): " +
                     testsupport::Tail(made.output, 600);
        return;
    }
    const auto imageDone = Clock::now();
    if (!boot()) return;
    serve();
    console = ReadFile((share_.path() / "console.log").string());
    for (const GuestProgram& p : kPrograms) {
        logs[p.name] = ReadFile((share_.path() / (std::string(p.name) + ".log")).string());
        const std::string status = ReadFile((share_.path() / (std::string(p.name) + ".status")).string());
        statuses[p.name] = status.empty() ? -1 : std::atoi(status.c_str());
    }
    const auto end = Clock::now();
    // scripts/vm/qemu's first line: the accelerator and why.
    std::istringstream qemuLog(ReadFile((share_.path() / "qemu.log").string()));
    for (std::string line; std::getline(qemuLog, line);)
        if (line.rfind("vm: accelerator", 0) == 0) std::cout << line << '\n';
    std::cout << "vm: image " << Seconds(imageDone - start) << " s, boot and tests " << Seconds(end - imageDone)
              << " s, in all " << Seconds(end - start) << " s\n"
              << "vm: guest console:\n"
              << console << std::flush;
}

bool Machine::boot() {
    const fs::path dir = share_.path();
    UniqueFd ftdi = Listen(dir / "ftdi.sock"), uart = Listen(dir / "uart.sock"), mon = Listen(dir / "monitor.sock");
    if (!ftdi.valid() || !uart.valid() || !mon.valid()) {
        failure = std::string("cannot listen on the sockets: ") + std::strerror(errno);
        return false;
    }
    {
        // The guest's environment: the sanitizers as on the host, the share.
        std::ofstream plan(dir / "plan");
        const std::string env = std::string("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 ") +
                                "UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=" QUILBE_SOURCE_DIR
                                "/tests/lsan.supp " +
                                testsupport::vm::kShareEnv + "=" + dir.string() +
                                " HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
        for (const GuestProgram& p : kPrograms) plan << p.name << '\t' << "cd /tmp && " << env << ' ' << p.path << '\n';
    }
    const int log = ::open((dir / "qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    testsupport::Launch launch;
    // The trees, which may lie where the guest mounts its own /tmp.
    launch.argv = {QUILBE_SOURCE_DIR "/scripts/vm/qemu", image_.string(), dir.string(), QUILBE_SOURCE_DIR,
                   QUILBE_BINARY_DIR};
    launch.out = log;
    launch.err = log;
    std::string why;
    qemu_ = testsupport::Child::Start(launch, why);
    ::close(log);
    if (!qemu_) {
        failure = "cannot start QEMU: " + why;
        return false;
    }
    // QEMU connects to each socket as it starts.
    for (auto [listener, accepted] : {std::pair{&ftdi, &ftdi_}, {&uart, &uart_}, {&mon, &monitor_}}) {
        pollfd p{listener->get(), POLLIN, 0};
        if (::poll(&p, 1, 30'000) != 1) {
            failure = "QEMU did not connect: " + ReadFile((dir / "qemu.log").string());
            return false;
        }
        *accepted = UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    }
    // The monitor's greeting and first prompt.
    monitor("");
    return true;
}

// The bound on one run, boot to power-off (scripts/vm/config.sh).
std::chrono::seconds RunLimit() {
    std::ifstream config(QUILBE_SOURCE_DIR "/scripts/vm/config.sh");
    for (std::string line; std::getline(config, line);)
        if (line.rfind("VM_LIMIT=", 0) == 0) return std::chrono::seconds(std::atoi(line.c_str() + 9));
    return 420s;
}

void Machine::serve() {
    const fs::path dir = share_.path() / testsupport::vm::kRequestDir;
    const auto deadline = Clock::now() + RunLimit();
    while (qemu_->running()) {
        if (Clock::now() > deadline) {
            failure = "the guest did not finish within VM_LIMIT (scripts/vm/config.sh); ";
            qemu_->stop();
            break;
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find('.') != std::string::npos || served_.count(name)) continue;
            served_.insert(name);
            const std::string answer = handle(ReadFile(entry.path().string()));
            { std::ofstream(dir / (name + ".part")) << answer; }
            fs::rename(dir / (name + ".part"), dir / (name + ".done"));
        }
        drain();
        std::this_thread::sleep_for(10ms);
    }
    const int status = qemu_->wait(1s);
    if (status != 0)
        failure += "QEMU ended with " + std::to_string(status) + ": " + ReadFile((share_.path() / "qemu.log").string());
    if (fs::exists(share_.path() / "init-failed"))
        failure += "the guest's init failed: " + ReadFile((share_.path() / "init-failed").string());
}

std::string Machine::handle(const std::string& request) {
    std::istringstream in(request);
    std::string verb, device;
    in >> verb;
    if (verb == "hmp") {
        std::string command;
        std::getline(in >> std::ws, command);
        // QEMU lets go of an unplugged device's id and character device a
        // moment after the guest saw it go.
        std::string answer = monitor(command);
        for (const auto deadline = Clock::now() + 10s;
             command.rfind("device_add", 0) == 0 &&
             (answer.find("in use") != std::string::npos || answer.find("Duplicate") != std::string::npos) &&
             Clock::now() < deadline;
             answer = monitor(command))
            std::this_thread::sleep_for(100ms);
        return answer;
    }
    in >> device;
    const int fd = device == "ftdi" ? ftdi_.get() : device == "uart" ? uart_.get() : -1;
    if (fd < 0) return "error: no device " + device;
    std::string bytes;
    if (verb == "send") {
        std::uint32_t seed = 0;
        std::uint64_t count = 0;
        in >> seed >> count;
        bytes = testsupport::vm::Stream(seed, count);
    } else if (verb == "text") {
        std::string hex;
        in >> hex;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    } else {
        return "error: unknown request " + verb;
    }
    const auto start = Clock::now();
    if (!send(fd, bytes))
        return "error: the device's socket took " + std::to_string(bytes.size()) + " bytes too slowly";
    std::string answer = "ok " + std::to_string(Seconds(Clock::now() - start));
    // "... then <request>": the next step at once, while the guest still
    // receives (an unplug mid-text).
    std::string word, then;
    if (in >> word && word == "then" && std::getline(in >> std::ws, then)) answer += "\n" + handle(then);
    return answer;
}

bool Machine::send(int fd, const std::string& bytes) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + 120s;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (Clock::now() > deadline || !qemu_->running()) return false;
        drain();
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
    }
    return true;
}

// What the guest writes to its ports goes nowhere: read so QEMU never waits.
void Machine::drain() {
    std::array<char, 4096> buf{};
    for (const int fd : {ftdi_.get(), uart_.get()})
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
}

std::string Machine::monitor(const std::string& command) {
    if (!command.empty()) send(monitor_.get(), command + "\n");
    std::string out;
    std::array<char, 1024> buf{};
    const auto deadline = Clock::now() + 20s;
    while (out.find("(qemu) ") == std::string::npos && Clock::now() < deadline) {
        pollfd p{monitor_.get(), POLLIN, 0};
        ::poll(&p, 1, 100);
        const ssize_t n = ::read(monitor_.get(), buf.data(), buf.size());
        if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Keep what the command printed: drop the echo and the prompt.
    if (const auto echo = out.find(command); !command.empty() && echo != std::string::npos)
        out.erase(0, out.find('\n', echo) == std::string::npos ? out.size() : out.find('\n', echo) + 1);
    if (const auto prompt = out.rfind("(qemu) "); prompt != std::string::npos) out.erase(prompt);
    std::string clean;
    for (const char c : out)
        if (c == '\n' || (c >= 0x20 && c < 0x7f)) clean += c;
    return clean;
}

// The one boot, for all tests of the suite; gone with its scratch folder
// after the last.
std::unique_ptr<Machine> machine;

class VmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        machine = std::make_unique<Machine>();
        machine->run();
    }
    static void TearDownTestSuite() { machine.reset(); }
    void SetUp() override {
        if (!machine->skipReason.empty()) GTEST_SKIP() << machine->skipReason;
        ASSERT_EQ(machine->failure, "") << machine->console;
    }

    // The guest program passed; its skipped tests are named with their reasons.
    // The guest program passed; its output is printed either way, with what
    // it measured and the reasons of what it skipped.
    static void ExpectPassed(const std::string& name) {
        const std::string& log = machine->logs[name];
        std::cout << "vm: " << name << " in the guest:\n" << log << std::flush;
        EXPECT_EQ(machine->statuses[name], 0) << name << " failed in the guest (output above)";
    }
};

TEST_F(VmTest, UinputOnDebiansKernel) {
    ExpectPassed("uinput");
}

TEST_F(VmTest, SerialOnRealDriversAndUnplugOnARealBus) {
    ExpectPassed("serial");
}

TEST_F(VmTest, TheWholeProgramTypesWhatTheAdapterReceives) {
    ExpectPassed("program");
}

} // namespace
