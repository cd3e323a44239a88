// SPDX-License-Identifier: MIT
#include "SerialTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace testsupport {

namespace fs = std::filesystem;

[[noreturn]] static void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// ---- QueueDispatcher -------------------------------------------------------

void QueueDispatcher::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        ++posted_;
    }
    arrived_.notify_all();
}

std::function<void()> QueueDispatcher::take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return !calls_.empty(); })) return {};
    std::function<void()> call = std::move(calls_.front());
    calls_.pop_front();
    return call;
}

bool QueueDispatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        std::function<void()> call = take(deadline);
        if (!call) return done();
        call();
    }
    return true;
}

bool QueueDispatcher::waitQueued(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return !calls_.empty(); });
}

std::size_t QueueDispatcher::runFor(std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::size_t ran = 0;
    while (std::function<void()> call = take(deadline)) {
        call();
        ++ran;
    }
    return ran;
}

std::size_t QueueDispatcher::runQueued() {
    std::size_t ran = 0;
    for (std::size_t n = queued(); n > 0; --n) {
        std::function<void()> call = take(std::chrono::steady_clock::now());
        if (!call) break;
        call();
        ++ran;
    }
    return ran;
}

std::size_t QueueDispatcher::queued() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::size_t QueueDispatcher::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

// ---- FlockHolder -----------------------------------------------------------

FlockHolder::FlockHolder(const std::string& path) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) < 0) fail("pipe2");
    if (::pipe2(release, O_CLOEXEC) < 0) fail("pipe2");
    posix::UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    posix::UniqueFd releaseRead(release[0]);
    release_.reset(release[1]);

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on. The child's copy of the
        // release end must go, or the read below never sees the parent let go.
        release_.reset();
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
        (void)!::write(readyWrite.get(), &ok, 1);
        char c;
        (void)!::read(releaseRead.get(), &c, 1); // returns when the parent lets go
        ::_exit(0);
    }
    readyWrite.reset();
    releaseRead.reset();
    char ok = 0;
    holding_ = ::read(readyRead.get(), &ok, 1) == 1 && ok == 1;
}

void FlockHolder::release() {
    if (pid_ <= 0) return;
    release_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    holding_ = false;
}

FlockHolder::~FlockHolder() {
    release();
}

void RepointLink(const fs::path& link, const std::string& target) {
    const fs::path staging = link.parent_path().parent_path() / (link.filename().string() + ".new");
    fs::remove(staging);
    fs::create_symlink(target, staging);
    fs::rename(staging, link);
}

} // namespace testsupport
