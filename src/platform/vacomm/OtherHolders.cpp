// SPDX-License-Identifier: MIT
#include "platform/vacomm/OtherHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/Errors.h"

namespace vacomm::detail {

namespace {

// Major 5: /dev/tty, /dev/console and /dev/ptmx name another terminal (or a
// new one) for each opener, so equal numbers say nothing.
constexpr unsigned kAuxiliaryMajor = 5;
constexpr std::size_t kNamedHolders = 3;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

long pidOf(const char* name) {
    long pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > 100'000'000) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return pid;
}

std::string commandOf(int procDir, const char* pid) {
    const std::string path = std::string(pid) + "/comm";
    const posix::UniqueFd fd(::openat(procDir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return "?";
    char buffer[64];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return "?";
    std::string command;
    // A process names itself as it likes: nothing of it reaches the log raw.
    for (ssize_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(buffer[i]);
        if (c == '\n' && i == n - 1) break;
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            command += escaped;
        } else {
            command += static_cast<char>(c);
        }
    }
    return command;
}

enum class Holds { No, Yes, Hidden };

// Pseudo-terminal slaves: majors 136 to 143, 256 indexes each.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kLastPtsMajor = 143;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

// The pseudo-terminal index of a slave device; -1 for any other device.
long ptsIndex(dev_t rdev) {
    const unsigned m = major(rdev);
    if (m < kFirstPtsMajor || m > kLastPtsMajor) return -1;
    return (static_cast<long>(m) - kFirstPtsMajor) * 256 + static_cast<long>(minor(rdev));
}

// The index of the pseudo-terminal whose master descriptor `fd` of process
// `pid` is (its fdinfo's "tty-index:"); -1 when it cannot be told.
long masterIndex(int procDir, const char* pid, const char* fd) {
    const std::string path = std::string(pid) + "/fdinfo/" + fd;
    const posix::UniqueFd info(::openat(procDir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!info) return -1;
    char buffer[512];
    const ssize_t n = ::read(info.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return -1;
    buffer[n] = '\0';
    const char* field = std::strstr(buffer, "tty-index:");
    if (!field) return -1;
    char* end = nullptr;
    const long index = std::strtol(field + std::strlen("tty-index:"), &end, 10);
    return end == field + std::strlen("tty-index:") ? -1 : index;
}

// Whether process `pid` holds the device `rdev`. A process that also holds
// the master of a pseudo-terminal is its device's other end (socat making a
// virtual port, a test), not a second reader.
Holds holdsDevice(int procDir, const char* pid, dev_t rdev, dev_t filesystem) {
    const std::string path = std::string(pid) + "/fd";
    const int fdDir = ::openat(procDir, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) return errno == EACCES || errno == EPERM ? Holds::Hidden : Holds::No; // else it ended
    const std::unique_ptr<DIR, DirCloser> fds(::fdopendir(fdDir));
    if (!fds) {
        ::close(fdDir);
        return Holds::No;
    }
    const long pts = ptsIndex(rdev);
    bool holdsSlave = false;
    bool hidden = false;
    while (const dirent* entry = ::readdir(fds.get())) {
        if (entry->d_name[0] == '.') continue;
        // Follows the link to the open file itself, so a holder is found by
        // the device's number whatever name it opened. Cached attributes do:
        // a descriptor on a hung network or FUSE mount must not stall Start.
        struct statx target {};
        if (::statx(fdDir, entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &target) < 0) {
            if (errno == EACCES || errno == EPERM) hidden = true;
            continue; // ENOENT: closed meanwhile
        }
        if (!S_ISCHR(target.stx_mode)) continue;
        const dev_t device = ::makedev(target.stx_rdev_major, target.stx_rdev_minor);
        if (device == rdev && (pts < 0 || ::makedev(target.stx_dev_major, target.stx_dev_minor) == filesystem)) {
            holdsSlave = true;
            if (pts < 0) return Holds::Yes;
        } else if (pts >= 0 && target.stx_rdev_major == kPtmxMajor && target.stx_rdev_minor == kPtmxMinor &&
                   masterIndex(procDir, pid, entry->d_name) == pts) {
            return Holds::No;
        }
    }
    if (holdsSlave) return Holds::Yes;
    return hidden ? Holds::Hidden : Holds::No;
}

} // namespace

HolderScan ScanHolders(const std::string& procRoot, dev_t rdev, dev_t filesystem, long self) {
    HolderScan scan;
    const int procDir = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procDir < 0) return scan;
    const std::unique_ptr<DIR, DirCloser> processes(::fdopendir(procDir));
    if (!processes) {
        ::close(procDir);
        return scan;
    }
    while (const dirent* entry = ::readdir(processes.get())) {
        // Only thread-group leaders are listed: our own threads share self's
        // descriptors and are never seen apart from it.
        const long pid = pidOf(entry->d_name);
        if (pid <= 0 || pid == self) continue;
        switch (holdsDevice(procDir, entry->d_name, rdev, filesystem)) {
        case Holds::No: break;
        case Holds::Hidden: ++scan.hidden; break;
        case Holds::Yes: scan.holders.push_back({pid, commandOf(procDir, entry->d_name)}); break;
        }
    }
    return scan;
}

std::string DescribeHolders(const std::vector<Holder>& holders) {
    std::string text;
    for (std::size_t i = 0; i < holders.size() && i < kNamedHolders; ++i) {
        if (i > 0) text += ", ";
        text += "pid " + std::to_string(holders[i].pid) + " (" + holders[i].command + ")";
    }
    if (holders.size() > kNamedHolders) text += " and " + std::to_string(holders.size() - kNamedHolders) + " more";
    return text;
}

void RefuseOtherHolders(int fd, const std::string& device) {
    struct stat opened {};
    if (::fstat(fd, &opened) < 0 || !S_ISCHR(opened.st_mode) || major(opened.st_rdev) == kAuxiliaryMajor) return;
    const HolderScan scan = ScanHolders("/proc", opened.st_rdev, opened.st_dev, static_cast<long>(::getpid()));
    if (scan.holders.empty()) return;
    throw HeldElsewhere(
        errorText("The device is open in another program, " + DescribeHolders(scan.holders) + ":", EBUSY, device),
        EBUSY, device);
}

} // namespace vacomm::detail
