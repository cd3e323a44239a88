// SPDX-License-Identifier: MIT
// The handler only writes the signal's number into a pipe; the message loop
// reads it and does the rest, since almost nothing may run inside a handler.
//
// That needs an interface thread that comes back to its loop. One stuck in a
// call (a FIFO being opened, a desktop that does not answer) would hold the
// program for good: the call is restarted after the handler. So the first
// signal also sets an alarm; if the windows are not gone when it rings, its
// handler writes one line and ends the process with _exit, status 128 plus
// the signal's number, as a shell reports a death by that signal. Nothing in
// either handler but lock-free atomics, alarm, write and _exit.
//
// Keys and _exit: every backend sends a character's presses and releases in
// one batch, so a thread stuck outside a batch holds no key; one stuck inside
// it is stuck on its connection to the display, which another thread could
// not get through either. _exit closes that connection: the kernel releases
// the keys of the destroyed uinput device, the desktop ends the portal session
// of a client that left the bus. Whenever the interface thread gets back
// within the bound, the normal path releases everything itself first.
#include "platform/system/EndRequests.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/log/Log.h"
#include "platform/vcl/DescriptorWatch.h"

namespace sys {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Seconds from the first signal to the hard end.
constexpr unsigned kEndBound = 3;

int pipeFds[2] = {-1, -1};
// What ends the program; set once, before the handlers.
std::function<void()>* ending = nullptr;
std::atomic<int> endingSignal{0};
std::atomic<bool> windowsGone{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void onSignal(int signo) {
    const int saved = errno;
    int none = 0;
    if (endingSignal.compare_exchange_strong(none, signo)) ::alarm(kEndBound);
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

extern "C" void onEndBound(int) {
    const int signo = endingSignal.load();
    if (signo == 0 || windowsGone.load()) return; // not ours to answer
    // "quilbe: not ended 3 s after signal NN; ending at once"
    char line[] = "quilbe: not ended 0 s after signal 00; ending at once\n";
    line[sizeof "quilbe: not ended " - 1] = static_cast<char>('0' + kEndBound % 10);
    char* digits = line + sizeof "quilbe: not ended 0 s after signal " - 1;
    digits[0] = static_cast<char>('0' + signo / 10 % 10);
    digits[1] = static_cast<char>('0' + signo % 10);
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line, sizeof line - 1);
    ::_exit(128 + signo);
}

void signalArrived(int fd) {
    unsigned char byte = 0;
    while (::read(fd, &byte, 1) == 1) {
        logging::Log("ending on signal %d (%s)", byte, strsignal(byte));
    }
    if (ending && *ending) (*ending)();
}

} // namespace

bool EndOnRequest(std::function<void()> end) {
    if (pipeFds[0] >= 0) return true;
    ending = new std::function<void()>(std::move(end));
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        logging::Log("no pipe for signals: %s", std::strerror(errno));
        return false;
    }
    // Lives as long as the handlers, which stay to the end of the process.
    static const auto* watch = new vcl::TDescriptorWatch(pipeFds[0], [] { signalArrived(pipeFds[0]); });
    (void)watch;

    struct sigaction bound {};
    bound.sa_handler = onEndBound;
    sigfillset(&bound.sa_mask);
    bool all = ::sigaction(SIGALRM, &bound, nullptr) == 0;
    if (!all) logging::Log("cannot bound the end after a signal: %s", std::strerror(errno));

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: a second signal ends a program that cannot end by itself.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signo : kSignals) {
        if (::sigaction(signo, &action, nullptr) < 0) {
            logging::Log("cannot handle signal %d: %s", signo, std::strerror(errno));
            all = false;
        }
    }
    return all;
}

bool EndingAtOnce() {
    return endingSignal.load() != 0;
}

void WindowsGone() {
    windowsGone.store(true);
    ::alarm(0);
}

} // namespace sys
