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

// ---- FlockHolder -----------------------------------------------------------

FlockHolder::FlockHolder(const std::string& path) {
    // The child reports through ready whether it got the lock. The release pipe never carries a
    // byte: closing its write end gives the child end-of-file, which also happens if the parent
    // dies.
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
    // The parent must close its own write end first, or a child that died before reporting would
    // leave the read below waiting for ever.
    readyWrite.reset();
    releaseRead.reset();
    char ok = 0;
    holding_ = ::read(readyRead.get(), &ok, 1) == 1 && ok == 1;
}

void FlockHolder::release() {
    if (pid_ <= 0) return;
    release_.reset();
    int status = 0;
    // Waiting for the child's exit means its descriptor, and with it the lock, is gone on return.
    // A signal merely restarts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    holding_ = false;
}

FlockHolder::~FlockHolder() {
    release();
}

void RepointLink(const fs::path& link, const std::string& target) {
    // The temporary link is made one directory above, so a watcher on the link's own directory
    // sees just the rename. Both directories must be on one filesystem.
    const fs::path staging = link.parent_path().parent_path() / (link.filename().string() + ".new");
    fs::remove(staging);
    fs::create_symlink(target, staging);
    fs::rename(staging, link);
}

} // namespace testsupport
