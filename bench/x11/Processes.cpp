#include "x11/Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace bench::x11 {

using namespace std::chrono_literals;

namespace {

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (std::string& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

pid_t Spawn(std::vector<std::string> args, const std::string& log, int fd3) {
    std::vector<char*> argv = Argv(args);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) Fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        ::setpriority(PRIO_PROCESS, 0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || null < 0) ::_exit(126);
        ::dup2(null, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        if (fd3 >= 0 && (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fd3, 3)) < 0) ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

bool WaitExit(pid_t pid, Clock::duration limit, int* status) {
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
    return true;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!WaitExit(pid, 5s)) {
        ::kill(pid, SIGKILL);
        WaitExit(pid, 5s);
    }
}

int RunTool(std::vector<std::string> args, const std::string& log, Clock::duration limit) {
    const pid_t pid = Spawn(std::move(args), log);
    int status = 0;
    if (!WaitExit(pid, limit, &status)) {
        End(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t ChildOf(pid_t parent) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        while (const dirent* e = proc ? ::readdir(proc.get()) : nullptr) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...; comm may hold blanks and parentheses.
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            char state = 0;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

double CpuMs(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nan("");
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double RunQueueWaitMs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = tasks ? ::readdir(tasks.get()) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        unsigned long long waiting = 0;
        if (stat >> onCpu >> waiting) sum += static_cast<double>(waiting) / 1e6;
    }
    return sum;
}

double MemoryMb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return std::nan("");
}

bool HasOpen(pid_t pid, dev_t rdev) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = fds ? ::readdir(fds.get()) : nullptr) {
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev)
            return true;
    }
    return false;
}

} // namespace bench::x11
