// SPDX-License-Identifier: MIT
// What the soak and fault tests share: counts of the process's resources,
// their pseudo-terminals and a feeder thread for one, waiting while the
// user-interface thread processes its messages, and running this executable
// again as a child process (optionally as another user).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Process.h"
#include "Pty.h"
#include "platform/posix/UniqueFd.h"

namespace soak {

using namespace std::chrono_literals;

// Sizes of a run: the short form runs with every test, the full form by
// scripts/soak (QUILBE_SOAK=full in the environment).
struct Scale {
    std::size_t bytes;
    int cycles;
    bool full;
};
Scale CurrentScale();

// What the process holds right now.
struct Resources {
    int fds = 0;               // entries of /proc/self/fd
    int threads = 0;           // entries of /proc/self/task
    std::size_t rssKb = 0;     // resident set
    std::size_t heapBytes = 0; // bytes allocated and not freed
};
Resources CurrentResources();

// The devices of these tests (tests/support/Pty.h): raw from the start, so
// bytes written before the component opens them wait unchanged, and kept
// open in a child run of this executable, which may play the device.
using testsupport::Pty;
inline constexpr testsupport::PtyOptions kDevicePty{.raw = true, .inheritable = true};

// Feeds bytes into a pty master from a thread of its own, as a device does,
// so that the user-interface thread is free to type them: in bursts of 1 to
// 1024 bytes with gaps of up to a millisecond, and now and then only once
// all was read, so arrivals come while a notification types, while it reads,
// and while nothing runs.
class Feeder {
public:
    Feeder(const Pty& pty, std::string bytes);
    ~Feeder(); // stops and joins
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    std::size_t written() const { return written_.load(); }
    bool failed() const { return failed_.load(); }

private:
    void run() noexcept;
    int master_;
    int slave_;
    std::string bytes_;
    posix::UniqueFd stop_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_; // last: starts once the rest is in place
};

// Processes the user-interface thread's messages until `done` holds or the
// time is up; false when it did not hold in time.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s);
// Processes messages for a while.
void Settle(std::chrono::milliseconds time);

// This executable run again as a child with the given arguments, its
// standard output and error collected.
inline constexpr int kCannotExec = testsupport::kCannotExec; // exit code when the child could not start
struct ChildRun {
    int exitCode = -1; // -1 when it did not end normally (or was killed)
    std::string output;
};
struct AsUser {
    uid_t uid;
    gid_t gid;
};
ChildRun RunSelf(const std::vector<std::string>& args, std::optional<AsUser> user, std::chrono::seconds bound);

} // namespace soak
