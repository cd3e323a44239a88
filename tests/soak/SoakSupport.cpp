// SPDX-License-Identifier: MIT
#include "SoakSupport.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "Process.h"
#include "platform/vcl/Forms.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Gives the soak tests their workload size, a snapshot of the process's resources, a source of
// bytes and a way to run themselves again as a child. A Feeder thread writes a prepared text into
// a pseudo-terminal in uneven bursts, while the test's thread keeps the program's message loop
// turning in WaitFor or Settle. RunSelf starts the same executable with other arguments and
// returns its exit code and output.
#define SOAK_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZER_HEAP 1
#endif
#endif
#ifdef SOAK_SANITIZER_HEAP
// From the sanitizer runtime; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

extern char** environ;

namespace soak {

namespace fs = std::filesystem;

namespace {

// Call it straight after the failed call: errno is read here, and another call may overwrite it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int countEntries(const char* dir) {
    int n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

} // namespace

Scale CurrentScale() {
    const char* mode = std::getenv("QUILBE_SOAK");
    if (mode && std::string_view(mode) == "full") return {1u << 20, 1000, true};
    return {64u << 10, 100, false};
}

Resources CurrentResources() {
    Resources r;
    // The directory listing holds a descriptor of its own while it runs.
    r.fds = countEntries("/proc/self/fd") - 1;
    r.threads = countEntries("/proc/self/task");
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // Both figures are in pages, hence the page size below: 2000 resident pages of 4096 bytes give
    // 8000 kB.
    statm >> size >> resident;
    r.rssKb = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
#ifdef SOAK_SANITIZER_HEAP
    r.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = ::mallinfo2();
    // uordblks leaves out the large blocks that malloc maps one by one; hblkhd adds them, so a
    // leak of big buffers shows too.
    r.heapBytes = mi.uordblks + mi.hblkhd;
#endif
    return r;
}

// ---- Feeder ----------------------------------------------------------------

Feeder::Feeder(const Pty& pty, std::string bytes)
    : master_(pty.master()), slave_(pty.slave()), bytes_(std::move(bytes)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!stop_) fail("eventfd");
    // Started only once stop_ is known to be valid, because run() polls it from its first pass.
    thread_ = std::thread(&Feeder::run, this);
}

Feeder::~Feeder() {
    const std::uint64_t one = 1;
    // run() never reads the eventfd, so it stays readable and whichever poll comes next sees the
    // request. The join must follow before the members go, as the thread still uses them.
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
}

void Feeder::run() noexcept {
    // Seeded with the length, so texts of equal length get the same sequence of random numbers.
    std::mt19937 random(static_cast<std::uint32_t>(bytes_.size()));
    std::size_t done = 0;
    std::size_t burstEnd = 0;
    while (done < bytes_.size()) {
        int gapMs = 0;
        bool drain = false;
        // True at the start too, as both are 0. A partly written burst keeps its end and gets no
        // new gap.
        if (done == burstEnd) {
            // From 1 to 1024 bytes, so a pass always has something to write; the last burst is cut
            // to what is left.
            burstEnd = std::min(bytes_.size(), done + 1 + random() % 1024);
            gapMs = static_cast<int>(random() % 2);
            // Now and then the typist catches up: the next burst comes once
            // everything sent has been read.
            drain = random() % 4 == 0;
        }
        pollfd p[2] = {{master_, POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
        // Gaps: only the stop request ends them early.
        while (drain) {
            int waiting = 0;
            if (::ioctl(slave_, FIONREAD, &waiting) < 0 || waiting == 0) break;
            // Serves as the 1 ms sleep between two looks at the unread count, and lets a stop
            // request end the wait.
            if (::poll(&p[1], 1, 1) > 0) return;
        }
        if (gapMs > 0 && ::poll(&p[1], 1, gapMs) > 0) return;
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return;
        }
        if (p[1].revents) return;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            failed_ = true;
            return;
        }
        const std::size_t chunk = burstEnd - done;
        // May take less than offered: of 100 bytes with 60 taken, done moves by 60 and the next
        // pass offers the other 40.
        const ssize_t n = ::write(master_, bytes_.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            written_ = done;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            failed_ = true;
            return;
        }
    }
}

// ---- waiting on the user-interface thread -----------------------------------

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is looked at before the clock, so one that already holds succeeds even with a
    // bound of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        vcl::Application->WaitAndProcessMessages(2);
    }
    return true;
}

void Settle(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < deadline) vcl::Application->WaitAndProcessMessages(1);
}

// ---- child processes -------------------------------------------------------

ChildRun RunSelf(const std::vector<std::string>& args, std::optional<AsUser> user, std::chrono::seconds bound) {
    testsupport::Launch launch;
    launch.argv = {fs::read_symlink("/proc/self/exe").string()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        // Another user cannot write root's home (font caches and the like).
        if (user && (kv.starts_with("HOME=") || kv.starts_with("XDG_RUNTIME_DIR="))) continue;
        env.emplace_back(kv);
    }
    // The inherited HOME was skipped above, so the child finds this one alone.
    if (user) env.emplace_back("HOME=/tmp");
    launch.env = std::move(env);
    if (user) launch.user = testsupport::User{user->uid, user->gid};

    const testsupport::RunResult r = testsupport::Run(std::move(launch), bound);
    ChildRun run{r.exitCode, r.output};
    // Asked first, because a child killed at the time limit would otherwise be reported as merely
    // ended by a signal.
    if (r.killed)
        run.output += "\n[killed after " + std::to_string(bound.count()) + " s]\n";
    else if (r.status >= 0 && WIFSIGNALED(r.status))
        run.output += "\n[ended by signal " + std::to_string(WTERMSIG(r.status)) + "]\n";
    return run;
}

} // namespace soak
