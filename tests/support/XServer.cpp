#include "XServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace testx {
namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Waits for the child to end, at most `limit`; kills it after that.
// Returns its wait status, or -1 when it had to be killed.
int WaitBounded(pid_t pid, std::chrono::milliseconds limit) {
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw call.
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool ended = true;
    if (pidfd.get() >= 0) {
        pollfd p{pidfd.get(), POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, static_cast<int>(limit.count()));
        while (r < 0 && errno == EINTR);
        ended = r > 0;
    }
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return ended ? status : -1;
}

// In the child: ends with the test process, so no server outlives a crash.
// Xvfb gets SIGTERM, which lets it remove its lock file and socket.
bool TieToParent(pid_t parent, int signal) {
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0) return false;
    return ::getppid() == parent;
}

std::vector<char*> Argv(const std::vector<std::string>& args) {
    std::vector<char*> out;
    for (const std::string& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void SilenceStdout(bool alsoStderr) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    if (alsoStderr) ::dup2(null, STDERR_FILENO);
}

} // namespace

bool HaveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = dirs.substr(start, end - start) + "/" + name;
        if (::access(file.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

int RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    std::vector<char*> args = Argv(argv);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!TieToParent(parent, SIGKILL)) ::_exit(126);
        SilenceStdout(false);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    const int status = WaitBounded(pid, limit);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Starts Xvfb on display `number` and waits until it accepts clients. Returns
// its pid, or -1 when it ended first (display taken) or did not get ready.
pid_t TryXvfb(int number, const std::vector<std::string>& extraArgs, std::string& why) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    // With -displayfd the server writes its display number to fd 3 once it
    // accepts clients.
    std::vector<std::string> argv{
        "Xvfb",      ":" + std::to_string(number), "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
        "320x200x24"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> args = Argv(argv);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        if (!TieToParent(parent, SIGTERM)) ::_exit(126);
        // dup2 onto itself would keep close-on-exec.
        if (writeEnd.get() == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(writeEnd.get(), 3) < 0) ::_exit(126);
        SilenceStdout(true);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(writeEnd.release());

    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        WaitBounded(pid, std::chrono::seconds(5));
        why = "Xvfb did not start on :" + std::to_string(number);
        return -1;
    }
}

} // namespace

std::optional<Xvfb> Xvfb::Start(const std::vector<std::string>& extraArgs, std::string& why) {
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
        const pid_t pid = TryXvfb(number, extraArgs, why);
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
    ::kill(pid_, SIGTERM);
    WaitBounded(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

} // namespace testx
