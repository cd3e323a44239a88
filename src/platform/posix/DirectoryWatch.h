// SPDX-License-Identifier: MIT
// Tells, through a descriptor that becomes readable, that entries appeared in
// a directory or changed there (a device node created, its permissions set
// by udev a moment later), for code that waits for a device to come.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/posix/UniqueFd.h"

namespace posix {

class DirectoryWatch {
public:
    // Not watching when the directory cannot be watched; ok() says so, and
    // errno of the failure is in error().
    explicit DirectoryWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (!fd_ || ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
            error_ = errno;
            fd_.reset();
        }
    }
    bool ok() const { return static_cast<bool>(fd_); }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }

    // Takes every event waiting; the caller looks again at what it waits for.
    void consume() const {
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            return; // EAGAIN: all taken
        }
    }

private:
    UniqueFd fd_;
    int error_ = 0;
};

} // namespace posix
