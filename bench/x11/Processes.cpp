// SPDX-License-Identifier: MIT
#include "x11/Processes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <dirent.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "Process.h"

namespace bench::x11 {

using namespace std::chrono_literals;

// Starts, awaits and ends child processes through the test support code, and reads the state of
// running ones from /proc. RunTool() is built from the other three: Spawn(), then WaitExit(), then
// End() when the time is up. Only Spawn() throws on failure. The /proc readers take a process that
// has gone as an ordinary case and answer with -1, 0, NaN or false, so callers must check where
// that matters.
pid_t Spawn(std::vector<std::string> args, const std::string& log, int fd3) {
    // Appending lets several children share one log without overwriting each other. Our own
    // descriptor closes on return.
    const posix::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) Fail("cannot open " + log + ": " + std::strerror(errno));
    testsupport::Launch launch;
    launch.argv = std::move(args);
    launch.deathSignal = SIGTERM;
    launch.normalPriority = true;
    launch.in = testsupport::kDevNull;
    launch.out = launch.err = out.get();
    launch.fd3 = fd3;
    std::string why;
    const pid_t pid = testsupport::Start(launch, why);
    if (pid < 0) Fail(why);
    return pid;
}

bool WaitExit(pid_t pid, Clock::duration limit, int* status) {
    const std::optional<int> st =
        testsupport::WaitEnd(pid, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    // `*status` is left untouched when the time runs out, so it means something only after a true
    // result.
    if (st && status) *status = *st;
    return st.has_value();
}

void End(pid_t pid) {
    testsupport::Terminate(pid, 5s);
}

int RunTool(std::vector<std::string> args, const std::string& log, Clock::duration limit) {
    const pid_t pid = Spawn(std::move(args), log);
    int status = 0;
    if (!WaitExit(pid, limit, &status)) {
        // A tool that overran is ended before we return, so it cannot go on sending input during
        // later steps.
        End(pid);
        return -1;
    }
    return testsupport::ExitCode(status);
}

pid_t ChildOf(pid_t parent) {
    // 200 tries with 10 ms between them give a child that has not been forked yet about two
    // seconds to appear.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
        while (const dirent* e = proc ? ::readdir(proc.get()) : nullptr) {
            const int pid = std::atoi(e->d_name);
            // atoi gives 0 for names such as "self" or "meminfo", which drops all but the process
            // directories.
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...; comm may hold blanks and parentheses.
            const std::size_t close = line.rfind(')');
            // The process may have ended since readdir named it; the line is then empty and holds
            // no parenthesis.
            if (close == std::string::npos) continue;
            // For "1234 (a) b) S 1200 ..." the last parenthesis is the one after b, which leaves "
            // S 1200 ...": state S, parent 1200.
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

double RunQueueWaitMs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = tasks ? ::readdir(tasks.get()) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
        unsigned long long onCpu = 0;
        unsigned long long waiting = 0;
        // The first field is read only to get past it. Times are in nanoseconds, so 2,500,000 adds
        // 2.5 ms; a thread that ended meanwhile adds nothing.
        if (stat >> onCpu >> waiting) sum += static_cast<double>(waiting) / 1e6;
    }
    return sum;
}

double MemoryMb(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        // The colon in the key makes the whole field name match. strtod skips the blanks and stops
        // at the unit: 61440 kB gives 60 MB.
        if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
    }
    return std::nan("");
}

bool HasOpen(pid_t pid, dev_t rdev) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    while (const dirent* e = fds ? ::readdir(fds.get()) : nullptr) {
        struct stat st {};
        // stat follows the descriptor's link to the open file itself. Comparing device numbers
        // finds the device whatever path it was opened by.
        if (e->d_name[0] != '.' && ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == rdev)
            return true;
    }
    return false;
}

} // namespace bench::x11
