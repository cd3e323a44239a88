// SPDX-License-Identifier: MIT
// What the serial component's tests share: a pseudo-terminal standing in for
// the device (tests/support/Pty.h), a Dispatcher that runs posted calls on the
// test's own thread (tests/support/QueueDispatcher.h), a child process that
// holds a device's lock, and a scratch directory.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "Process.h"
#include "Pty.h"
#include "QueueDispatcher.h"
#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/VaComm.h"

namespace testsupport {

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
