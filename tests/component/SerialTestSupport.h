// What the serial component's tests share: a pseudo-terminal standing in for
// the device, a Dispatcher that runs posted calls on the test's own thread,
// a child process that holds a device's lock, and a scratch directory.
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

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/VaComm.h"

namespace quilbe_test {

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

// A pseudo-terminal: the component opens the slave by name, the test writes
// into the master. The test keeps a slave descriptor of its own (never read)
// to look at the slave's queue and state.
class Pty {
public:
    Pty();
    const std::string& name() const { return name_; }
    int master() const { return master_.get(); }
    int slave() const { return slave_.get(); }

    void write(std::string_view bytes) const;
    // Bytes waiting on the slave side (FIONREAD).
    int waiting() const;
    // Waits until at least `count` bytes wait on the slave side.
    bool waitWaiting(int count, std::chrono::milliseconds bound = kLiveness) const;
    // TIOCGEXCL: whether the slave is marked for exclusive use.
    bool exclusive() const;

    // Closing the master hangs the slave up, as unplugging an adapter does.
    void unplug();

private:
    posix::UniqueFd master_;
    posix::UniqueFd slave_;
    std::string name_;
};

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

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points the symbolic link `link` at `target` in one step (rename over it), as
// udev does, so a watcher never sees the name missing.
void RepointLink(const std::filesystem::path& link, const std::string& target);

} // namespace quilbe_test
