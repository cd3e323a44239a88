// SPDX-License-Identifier: MIT
// The handler only writes the signal's number into a pipe; the message loop
// reads it and does the rest, since almost nothing may run inside a handler.
#include "shell/EndSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/log/Log.h"
#include "platform/vcl/DescriptorWatch.h"
#include "platform/vcl/Forms.h"

namespace shell {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int pipeFds[2] = {-1, -1};
std::atomic<bool> ending{false};

extern "C" void onSignal(int signo) {
    ending.store(true); // lock-free: safe here
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

void signalArrived(int fd) {
    unsigned char byte = 0;
    while (::read(fd, &byte, 1) == 1) {
        logging::Log("ending on signal %d (%s)", byte, strsignal(byte));
    }
    if (vcl::Application) vcl::Application->Terminate();
}

} // namespace

bool EndOnSignals() {
    if (pipeFds[0] >= 0) return true;
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        logging::Log("no pipe for signals: %s", std::strerror(errno));
        return false;
    }
    // Lives as long as the handlers, which stay to the end of the process.
    static const auto* watch = new vcl::TDescriptorWatch(pipeFds[0], [] { signalArrived(pipeFds[0]); });
    (void)watch;

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second signal ends a program that cannot end by itself.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    bool all = true;
    for (const int signo : kSignals) {
        if (::sigaction(signo, &action, nullptr) < 0) {
            logging::Log("cannot handle signal %d: %s", signo, std::strerror(errno));
            all = false;
        }
    }
    return all;
}

bool EndingAtOnce() {
    return ending.load();
}

} // namespace shell
