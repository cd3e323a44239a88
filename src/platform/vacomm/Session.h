// SPDX-License-Identifier: MIT
// One open run of a port, shared by the component and its reader thread: the
// reader's wait set, the state both sides look at, and the hand-over of an
// event to the user-interface thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/AdapterIdentity.h"
#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

// epoll tags: the reader never learns the device's descriptor, only that an
// event came from it.
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kDeviceTag = 2;
constexpr std::uint64_t kWatchTag = 3;

// What the reader hands to the user-interface thread.
struct Event {
    // RetryReopen: the last attempt found the node not ready, and no change
    // of the name came since.
    enum Kind { PortEvent, Reopen, RetryReopen, Failure } kind;
    bool hangup = false;             // PortEvent: EPOLLHUP or EPOLLERR came with it
    std::exception_ptr failure = {}; // Failure: the reader cannot go on waiting
};

// Runs an event on the user-interface thread; lets nothing out.
using Deliver = void (*)(const std::shared_ptr<Session>& session, const Event& event) noexcept;

struct Session {
    Session(Dispatcher& d, Deliver de, std::shared_ptr<TVaComm*> a, std::atomic<std::uint64_t>& w, std::string r,
            DeviceMark m)
        : dispatcher(d), deliver(de), alive(std::move(a)), wakeups(w), returnPath(std::move(r)), mark(std::move(m)) {}

    // Fixed before the reader starts.
    Dispatcher& dispatcher;
    const Deliver deliver;
    std::shared_ptr<TVaComm*> alive; // read on the user-interface thread only
    std::atomic<std::uint64_t>& wakeups;
    const std::string returnPath;
    // What the device under returnPath must show to be taken back.
    const DeviceMark mark;
    posix::UniqueFd epoll;
    posix::UniqueFd wake;

    // User-interface thread only: what was last found in the device's place
    // and refused, so it is logged once.
    std::optional<std::string> refused;

    std::mutex mutex;
    std::condition_variable handedOver;
    bool stopped = false; // Close ran: no new notification starts
    bool pending = false; // a posted call has not run yet
    bool lost = false;    // the device vanished and was released; waiting for it
    bool more = false;    // a full read left bytes behind: notify again without waiting
    // A node under the name that was not ready to open (the kernel makes it
    // before the driver takes opens, and udev changes it after): tried again
    // then, even if nothing about the name changes meanwhile.
    std::optional<std::chrono::steady_clock::time_point> retryAt;

    // User-interface thread only: a read of this notification took a full
    // ReadBufSize.
    bool readFull = false;
    // User-interface thread only: attempts on a node not ready since the name
    // last changed.
    int notReadyTries = 0;

    // Creates the epoll set with the eventfd that wakes the reader in it.
    // Throws std::system_error.
    void openWaitSet();
    // Adds `fd` to the epoll set under `tag`; throws std::system_error.
    void watch(int fd, std::uint32_t events, std::uint64_t tag);
    // Takes `fd` out of the epoll set before it is closed; closing alone would
    // not do while a forked child still shares the descriptor.
    void unwatch(int fd) noexcept;

    // Marks the session stopped and wakes its reader, without waiting for it.
    void stop();
    bool isStopped();

    // Posts `event` to the user-interface thread and blocks until it has run
    // or the session is stopped; false when stopped. Reader thread only.
    static bool handOver(const std::shared_ptr<Session>& session, Event event);
};

} // namespace vacomm::detail
