// SPDX-License-Identifier: MIT
#include "Process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

// Starts programs with fork and execve and sees them through to their end. Start does the forking
// for both Run, which adds a pipe and a time limit, and Child, which adds ownership of the pid.
// Waits build on each other: WaitEnd polls a pidfd and reaps, WaitBounded adds SIGKILL once the
// limit is over, and Terminate sends SIGTERM before that. A pid means nothing once reaped, so
// Child forgets its pid as soon as the end is known and keeps the wait status instead.
extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Never below zero, because poll takes a negative timeout as no limit at all.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// Puts `from` at `to` in the child; dup2 onto itself would keep close-on-exec.
bool Place(int from, int to) {
    return from == to ? ::fcntl(to, F_SETFD, 0) == 0 : ::dup2(from, to) >= 0;
}

} // namespace

std::string FindTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/a:/b" (size 5) the first piece ends at 2 and the next starts at 3; no further colon
    // makes end 5 and start 6, which ends the loop. Empty pieces, as in "/a::/b", are skipped and
    // do not mean the current folder.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(file.c_str(), X_OK) == 0) return file;
        start = end + 1;
    }
    return {};
}

bool HaveTool(const std::string& name) {
    return !FindTool(name).empty();
}

std::string MissingTool(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!HaveTool(name)) return name;
    return {};
}

pid_t Start(const Launch& launch, std::string& why) {
    if (launch.argv.empty()) {
        why = "nothing to run";
        return -1;
    }
    const std::string exe = FindTool(launch.argv[0]);
    if (exe.empty()) {
        why = launch.argv[0] + " is not installed";
        return -1;
    }
    std::vector<std::string> argvStore = launch.argv;
    std::vector<char*> argv;
    for (std::string& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    if (launch.env)
        envStore = *launch.env;
    else
        for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    // Pointers are taken only once envStore is complete: growing it could move the strings they
    // point into.
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    const bool wantsNull = launch.in == kDevNull || launch.out == kDevNull || launch.err == kDevNull;
    // One descriptor serves all the streams sent to /dev/null. Close-on-exec stays on it, while
    // the copies dup2 makes in the child are without it.
    const posix::UniqueFd null(wantsNull ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1);
    if (wantsNull && !null) {
        why = std::string("/dev/null: ") + std::strerror(errno);
        return -1;
    }
    const auto target = [&](int fd) { return fd == kDevNull ? null.get() : fd; };
    const int in = target(launch.in), out = target(launch.out), err = target(launch.err);
    const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();

    // Noted before the fork, so that the child can tell by getppid() whether its parent is already
    // gone.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        const User* user = launch.user ? &*launch.user : nullptr;
        // Groups first and the user last: after setuid the process would no longer have the right
        // to change its groups.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
            ::_exit(kCannotSwitchUser);
        // After the change of user, which clears the death signal; a parent
        // gone before it was set would never send it.
        if (::prctl(PR_SET_PDEATHSIG, launch.deathSignal) != 0 || ::getppid() != parent) ::_exit(kCannotPrepare);
        // The result is ignored: going back to 0 from a higher nice value can be refused, and the
        // program runs all the same.
        if (launch.normalPriority) ::setpriority(PRIO_PROCESS, 0, 0);
        // Descriptor 3 first: a standard descriptor may be placed from it.
        if (launch.fd3 >= 0 && !Place(launch.fd3, 3)) ::_exit(kCannotPrepare);
        if ((in >= 0 && !Place(in, STDIN_FILENO)) || (out >= 0 && !Place(out, STDOUT_FILENO)) ||
            (err >= 0 && !Place(err, STDERR_FILENO)))
            ::_exit(kCannotPrepare);
        if (cwd && ::chdir(cwd) != 0) ::_exit(kCannotPrepare);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(kCannotExec);
    }
    // A pid says only that the fork worked. A failed exec shows later, as the child's exit code
    // 127.
    return pid;
}

int ExitCode(int status) {
    // An exit with 3 is the status 768 and gives 3; a death by SIGKILL is the status 9 and gives
    // -1.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

posix::UniqueFd OpenPidfd(pid_t pid) {
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw call.
    return posix::UniqueFd(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1);
}

// A pidfd turns readable when its process ends. The deadline is fixed once, so signals that
// interrupt poll do not stretch the limit; a limit of 0 just takes a look.
bool PidfdEnded(int pidfd, std::chrono::milliseconds limit) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(Left(deadline).count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

std::optional<int> WaitEnd(pid_t pid, std::chrono::milliseconds limit) {
    // waitpid would take -1 for any child and 0 for any of the process group.
    if (pid <= 0) return -1;
    const posix::UniqueFd pidfd = OpenPidfd(pid);
    if (pidfd && !PidfdEnded(pidfd.get(), limit)) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1; // reaped already, or no child of ours
    }
    return status;
}

int WaitBounded(pid_t pid, std::chrono::milliseconds limit) {
    // Nothing returned means not yet reaped, so the pid still belongs to this child when SIGKILL
    // goes out.
    if (const std::optional<int> status = WaitEnd(pid, limit)) return *status;
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie stays. Its status is dropped, and callers see -1
    // even if it ended by itself just before the signal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

int Terminate(pid_t pid, std::chrono::milliseconds grace) {
    // kill with 0 or -1 would signal a whole group of processes, not one child.
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    return WaitBounded(pid, grace);
}

RunResult Run(Launch launch, std::chrono::milliseconds limit) {
    RunResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    launch.out = launch.err = writeEnd.get();
    // Reading and the final wait share this one deadline, so together they keep to `limit`.
    const auto deadline = Clock::now() + limit;
    const pid_t pid = Start(launch, result.output);
    // Our own copy of the write end has to go, or read would never see the end of the pipe.
    writeEnd.reset();
    if (pid < 0) return result;
    // Read until the child and whatever it started close the pipe.
    for (;;) {
        const auto left = Left(deadline);
        if (left.count() <= 0) break;
        pollfd p{readEnd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    // After a timeout nothing is left of the limit, so a child still running is killed at once.
    // One that ended in time keeps its status, even if a process it started held the pipe open.
    result.status = WaitBounded(pid, Left(deadline));
    result.killed = result.status < 0;
    result.exitCode = ExitCode(result.status);
    return result;
}

// ---- Child ------------------------------------------------------------------

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far, whose pid would otherwise be lost unreaped.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

std::optional<Child> Child::Start(const Launch& launch, std::string& why) {
    // Qualified, since a plain Start in here would find the class's own.
    const pid_t pid = testsupport::Start(launch, why);
    if (pid < 0) return std::nullopt;
    return Child(pid);
}

std::optional<Child> Child::StartLogged(Launch launch, const std::string& log, std::string& why) {
    // Closed in this process on return; the child writes through its own copies.
    const posix::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        why = "cannot open " + log + ": " + std::strerror(errno);
        return std::nullopt;
    }
    launch.in = kDevNull;
    launch.out = launch.err = fd.get();
    return Start(launch, why);
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // The status is kept, so a later wait() still gives the exit code although the pid is
    // forgotten.
    if (r == pid_) status_ = status;
    pid_ = -1;
    return false;
}

int Child::wait(std::chrono::milliseconds limit) {
    // The pid is cleared as it is handed over, so a second wait() returns the same code and the
    // destructor has nothing left to signal.
    if (pid_ > 0) status_ = WaitBounded(std::exchange(pid_, -1), limit);
    return ExitCode(status_);
}

void Child::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0) status_ = Terminate(std::exchange(pid_, -1), grace);
}

// ---- ScratchDir -------------------------------------------------------------

ScratchDir::ScratchDir(std::string_view stem) {
    // mkdtemp writes the chosen name over the X's in place, hence a string of our own.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

// The exchange leaves the other path empty for certain, so just one of the two removes the folder.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void ScratchDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // Takes an error code because the destructor comes through here: a folder that cannot be
    // removed must not throw.
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

} // namespace testsupport
