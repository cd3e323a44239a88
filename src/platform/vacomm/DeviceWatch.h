// SPDX-License-Identifier: MIT
// Waits on inotify for a name to (re)appear, watching the directory that
// holds it, or, while that directory is missing too (udev removes an empty
// /dev/serial/by-id), its nearest existing ancestor.
#pragma once

#include <filesystem>
#include <string>

#include "platform/posix/UniqueFd.h"

namespace vacomm::detail {

class DeviceWatch {
public:
    // Raises EVaCommError when the watch cannot be set up.
    explicit DeviceWatch(const std::string& path);
    // For the reader's epoll set; readable when events wait.
    int fd() const { return inotify_.get(); }

    // Takes the waiting events; true when one of them may mean the device is
    // there now.
    bool consume();

private:
    void arm();
    // Watches the deepest existing directory on the way to the name; true
    // when that is the name's own.
    bool armDeepest(const std::filesystem::path& leaf);

    posix::UniqueFd inotify_;
    std::string path_;
    std::string leafName_;
    std::string watchedDir_;
    int wd_ = -1;
    bool atLeaf_ = false;
};

} // namespace vacomm::detail
