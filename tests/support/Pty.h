// SPDX-License-Identifier: MIT
// A pseudo-terminal standing in for a serial device: the program under test
// opens the slave by its path, the test plays the device on the master. The
// test keeps a slave descriptor of its own (never read by the program) so the
// pair outlives the program's close and the slave's queue can be looked at.
// Header-only: the benchmarks use it in builds without the tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace testsupport {

struct PtyOptions {
    // The slave in raw mode from the start, so bytes written before the
    // program opens it wait unchanged.
    bool raw = false;
    // The descriptors stay open in programs this process executes (a child
    // that plays the device on the master it was given).
    bool inheritable = false;
};

class Pty {
public:
    explicit Pty(PtyOptions options = {}) {
        termios raw{};
        ::cfmakeraw(&raw);
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, options.raw ? &raw : nullptr, nullptr) != 0) fail("openpty");
        path_ = name;
        if (!options.inheritable) {
            ::fcntl(master_, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        }
        // Writes never block: the writers below wait in poll, and a test may
        // write from the thread that has to read what it sends.
        if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) < 0) fail("fcntl");
    }
    ~Pty() { unplug(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // Plays the device: writes all of `bytes`, waiting while the slave's queue
    // is full. Throws std::system_error when the master fails.
    void send(std::string_view bytes) const {
        if (const int err = put(bytes, -1)) throw std::system_error(err, std::generic_category(), "write to the pty");
    }
    // As send, but false when the master fails or no room comes within
    // `bound`.
    bool write(std::string_view bytes, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        return put(bytes, static_cast<int>(bound.count())) == 0;
    }

    // Bytes waiting on the slave side (FIONREAD); -1 when that cannot be told.
    int waiting() const {
        int count = 0;
        if (::ioctl(slave_, FIONREAD, &count) < 0) return -1;
        return count;
    }
    // Waits until at least `count` bytes wait on the slave side.
    bool waitWaiting(int count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        // The kernel moves written bytes to the slave in a work item of its
        // own; nothing signals "all arrived", so look now and then.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (waiting() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Reads the slave side (which the program must have closed) up to and
    // including the first `marker`; false when it did not come in time.
    bool drainThrough(char marker, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{slave_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[256];
            const ssize_t n = ::read(slave_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            // Bytes after the marker cannot be there: nothing was sent after it.
            if (std::string_view(buf, static_cast<std::size_t>(n)).find(marker) != std::string_view::npos) return true;
        }
    }

    // TIOCGEXCL: whether the slave is marked for exclusive use.
    bool exclusive() const {
        int value = 0;
        if (::ioctl(slave_, TIOCGEXCL, &value) < 0) fail("TIOCGEXCL");
        return value != 0;
    }
    termios slaveTermios() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }

    // The device hangs up; the slave stays, as a device node does.
    void closeMaster() { closeFd(master_); }
    // Unplugged: master and slave closed, the node goes once the program lets
    // go of it.
    void unplug() {
        closeFd(master_);
        closeFd(slave_);
    }

private:
    [[noreturn]] static void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Writes all of `bytes`; 0 or the errno of the failure (ETIMEDOUT when
    // no room came within `timeoutMs`, -1 waiting as long as it takes).
    int put(std::string_view bytes, int timeoutMs) const {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return errno;
            pollfd p{master_, POLLOUT, 0};
            const int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return ETIMEDOUT;
        }
        return 0;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace testsupport
