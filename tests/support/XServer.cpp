// SPDX-License-Identifier: MIT
#include "XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Starts Xvfb on display `number` and waits until it accepts clients. Returns
// its pid, or -1 when it ended first (display taken) or did not get ready.
pid_t TryXvfb(int number, const std::vector<std::string>& extraArgs, const XvfbOptions& options, std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix::UniqueFd log;
    if (!options.log.empty()) {
        log.reset(::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!log) {
            why = "cannot open " + options.log + ": " + std::strerror(errno);
            return -1;
        }
    }

    // With -displayfd the server writes its display number to fd 3 once it
    // accepts clients.
    testsupport::Launch launch;
    launch.argv = {
        "Xvfb",        ":" + std::to_string(number), "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
        options.screen};
    launch.argv.insert(launch.argv.end(), extraArgs.begin(), extraArgs.end());
    launch.deathSignal = SIGTERM;
    launch.in = testsupport::kDevNull;
    launch.out = launch.err = log ? log.get() : testsupport::kDevNull;
    launch.fd3 = writeEnd.get();
    launch.normalPriority = options.normalPriority;
    const pid_t pid = testsupport::Start(launch, why);
    if (pid < 0) return -1;
    writeEnd.reset();

    // The number, then a newline; the pipe must stay open until the newline.
    std::string said;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{readEnd.get(), POLLIN, 0};
        const int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        char buf[32];
        const ssize_t n = r > 0 ? ::read(readEnd.get(), buf, sizeof buf) : -1;
        if (n > 0) {
            said.append(buf, static_cast<std::size_t>(n));
            if (said.find('\n') != std::string::npos) return pid;
            continue;
        }
        // Timed out, or the server ended before it was ready.
        ::kill(pid, SIGKILL);
        testsupport::WaitBounded(pid, std::chrono::seconds(5));
        why = "Xvfb did not start on :" + std::to_string(number);
        return -1;
    }
}

} // namespace

int RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    testsupport::Launch launch;
    launch.argv = argv;
    launch.out = testsupport::kDevNull;
    std::string why;
    const pid_t pid = testsupport::Start(launch, why);
    return pid < 0 ? -1 : testsupport::ExitCode(testsupport::WaitBounded(pid, limit));
}

std::optional<Xvfb> Xvfb::Start(const std::vector<std::string>& extraArgs, std::string& why,
                                const XvfbOptions& options) {
    if (!HaveTool("Xvfb")) {
        why = "Xvfb is not installed";
        return std::nullopt;
    }
    // Numbers well away from the ones people and other tests pick by hand,
    // spread by pid so parallel runs rarely meet; a taken one is skipped.
    const int first = 300 + static_cast<int>(::getpid() % 500) * 4;
    for (int number = first; number < first + 16; ++number) {
        const std::string n = std::to_string(number);
        if (Exists("/tmp/.X11-unix/X" + n) || Exists("/tmp/.X" + n + "-lock")) continue;
        const pid_t pid = TryXvfb(number, extraArgs, options, why);
        if (pid > 0) return Xvfb(pid, ":" + n);
    }
    if (why.empty()) why = "no free display number for Xvfb";
    return std::nullopt;
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

Xvfb& Xvfb::operator=(Xvfb&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        display_ = std::move(other.display_);
    }
    return *this;
}

Xvfb::~Xvfb() {
    stop();
}

void Xvfb::stop() {
    if (pid_ <= 0) return;
    testsupport::Terminate(std::exchange(pid_, -1), std::chrono::seconds(5));
}

} // namespace testsupport
