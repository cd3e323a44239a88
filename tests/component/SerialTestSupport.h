// SPDX-License-Identifier: MIT
// What the serial component's tests share: a pseudo-terminal standing in for
// the device (tests/support/Pty.h), a Dispatcher that runs posted calls on the
// test's own thread, a child process that holds a device's lock, and a
// scratch directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Process.h"
#include "Pty.h"
#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/VaComm.h"

namespace testsupport {

using namespace std::chrono_literals;

// Bound on waits for something that must happen; only reached when the code
// under test is broken, so it is generous.
inline constexpr std::chrono::milliseconds kLiveness = 10s;
// How long to watch for something that must not happen.
inline constexpr std::chrono::milliseconds kSettle = 250ms;

// A thread-safe queue of calls, run on the thread that asks for them: the
// user-interface thread of these tests.
class QueueDispatcher : public vacomm::Dispatcher {
public:
    void post(std::function<void()> call) override;

    // Runs calls until `done` holds; false when it did not within `bound`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kLiveness);
    // Waits until a call is queued, without running it.
    bool waitQueued(std::chrono::milliseconds bound = kLiveness);
    // Runs every call that is queued or arrives within `window`; how many ran.
    std::size_t runFor(std::chrono::milliseconds window = kSettle);
    // Runs the calls queued now; how many ran.
    std::size_t runQueued();
    std::size_t queued() const;
    std::size_t posted() const;

private:
    std::function<void()> take(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> calls_;
    std::size_t posted_ = 0;
};

// The device: a pseudo-terminal (tests/support/Pty.h).
using testsupport::Pty;

// A child process that opens `path` and holds an exclusive flock on it, as
// another program using the port would, until this object goes.
class FlockHolder {
public:
    explicit FlockHolder(const std::string& path);
    ~FlockHolder();
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;
    bool holding() const { return holding_; }
    void release();

private:
    pid_t pid_ = -1;
    posix::UniqueFd release_;
    bool holding_ = false;
};

// A fresh directory, removed with everything in it at the end
// (tests/support/Process.h).
using testsupport::ScratchDir;

// Points the symbolic link `link` at `target` in one step (rename over it), as
// udev does, so a watcher never sees the name missing.
void RepointLink(const std::filesystem::path& link, const std::string& target);

} // namespace testsupport
