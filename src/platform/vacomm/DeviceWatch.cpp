// SPDX-License-Identifier: MIT
#include "platform/vacomm/DeviceWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "platform/vacomm/Errors.h"

namespace vacomm::detail {

namespace fs = std::filesystem;

DeviceWatch::DeviceWatch(const std::string& path) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), path_(path) {
    if (!inotify_) raise("Cannot watch for the return of", errno, path);
    arm();
}

bool DeviceWatch::consume() {
    bool relevant = false;
    bool rearm = false;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break; // EAGAIN: all taken
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                relevant = rearm = true;
            } else if (event->wd != wd_) {
                continue; // a watch given up before
            } else if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) || !atLeaf_) {
                // The watched directory went, or an ancestor changed and the
                // device's directory may exist now.
                rearm = true;
            } else if (event->len > 0 && leafName_ == event->name) {
                relevant = true;
            }
        }
    }
    if (rearm) {
        const bool wasAtLeaf = atLeaf_;
        arm();
        // The name may have appeared before its new directory was watched.
        if (atLeaf_ && !wasAtLeaf) relevant = true;
    }
    return relevant;
}

void DeviceWatch::arm() {
    const fs::path leaf = fs::path(path_).parent_path();
    leafName_ = fs::path(path_).filename().string();
    // A directory made below the one just watched, before the watch was in
    // place, sends it no event: looked for once the watch is there, and the
    // watch moves down to it.
    while (!armDeepest(leaf)) {
        const fs::path watched = watchedDir_;
        const fs::path below = watched / *leaf.lexically_relative(watched).begin();
        struct stat st {};
        if (::stat(below.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return;
    }
}

bool DeviceWatch::armDeepest(const fs::path& leaf) {
    for (fs::path dir = leaf;; dir = dir.parent_path()) {
        const bool isLeaf = dir == leaf;
        const std::uint32_t mask =
            IN_ONLYDIR | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | (isLeaf ? IN_ATTRIB : 0u);
        const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
        if (wd >= 0) {
            if (wd_ >= 0 && wd_ != wd) ::inotify_rm_watch(inotify_.get(), wd_);
            wd_ = wd;
            watchedDir_ = dir.string();
            atLeaf_ = isLeaf;
            return isLeaf;
        }
        const int err = errno;
        if ((err != ENOENT && err != ENOTDIR) || dir == dir.parent_path())
            raise("Cannot watch for the return of", err, path_);
    }
}

} // namespace vacomm::detail
