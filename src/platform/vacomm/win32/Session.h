// SPDX-License-Identifier: MIT
// One open run of a port on Windows, shared by the component and its reader
// thread: the port's handle, the reader's one-byte read, the bytes it took,
// and the hand-over of an event to the user-interface thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "platform/vacomm/VaComm.h"
#include "platform/vacomm/win32/Handle.h"

namespace vacomm::detail {

// What the reader hands to the user-interface thread.
struct Event {
    enum Kind { Data, Lost, Reopen, Failure } kind;
    DWORD osError = 0;               // Lost: the error of the failed read
    std::exception_ptr failure = {}; // Failure: the reader cannot go on waiting
};

// Runs an event on the user-interface thread; lets nothing out.
using Deliver = void (*)(const std::shared_ptr<Session>& session, const Event& event) noexcept;

struct Session {
    Session(Dispatcher& d, Deliver de, std::shared_ptr<TVaComm*> a, std::atomic<std::uint64_t>& w, std::string dev);

    // Fixed before the reader starts.
    Dispatcher& dispatcher;
    const Deliver deliver;
    std::shared_ptr<TVaComm*> alive; // read on the user-interface thread only
    std::atomic<std::uint64_t>& wakeups;
    const std::string device;
    win32::UniqueHandle wake;     // manual-reset event, set by stop()
    win32::UniqueHandle readDone; // the one-byte read's event
    win32::UniqueHandle room;     // auto-reset event, set when a ReadText took kept bytes

    // The port; null while the device is gone. Replaced and closed only by
    // the user-interface thread, and only while the reader waits in a
    // hand-over or has ended, so the reader never sees it change under it.
    win32::UniqueHandle port;

    std::mutex mutex;
    std::condition_variable handedOver;
    bool stopped = false; // Close ran: no new notification starts
    bool pending = false; // a posted call has not run yet
    bool lost = false;    // the device vanished and was released; waiting for it
    bool more = false;    // a full read left bytes behind: notify again without waiting

    // The reader's one-byte read: issued, and ended (finishRead), under the
    // mutex, so a read of the user-interface thread never runs beside it.
    OVERLAPPED readOv{};
    char readByte = 0;
    bool reading = false;
    // Bytes the reader took that no ReadText has taken yet, in order of
    // arrival, before any byte still in the driver's queue.
    std::string held;
    // What `held` may grow to while handlers leave bytes unread; then the
    // reader waits for a read to make room, as a full driver queue would.
    static constexpr std::size_t kHeldLimit = 64 * 1024;
    // The error that ended a one-byte read; 0 when none did.
    DWORD readError = 0;

    // Bytes in the driver's queue that a notification announced and its
    // handler left: taken into `held` by absorbBacklog. Set by the
    // user-interface thread as a notification ends.
    std::size_t backlog = 0;

    // User-interface thread only: a read of this notification took a full
    // ReadBufSize; and how many bytes its reads took.
    bool readFull = false;
    std::size_t taken = 0;

    // Creates the two events; throws EVaCommError.
    void createEvents();

    // Starts the one-byte read. Mutex held.
    void startRead();
    // Ends the one-byte read, cancelling it first when `cancel`, and keeps
    // what it brought: its byte in `held`, or its error in readError (a
    // cancel's own is none). Mutex held.
    void finishRead(bool cancel);

    // Takes the backlog from the driver's queue into `held`, up to
    // kHeldLimit, so that the next one-byte read waits for a new arrival
    // instead of taking a byte already announced; false when `held` is full.
    // A failure goes to readError. Mutex held.
    bool absorbBacklog();

    // Marks the session stopped, cancels the one-byte read and wakes the
    // reader, without waiting for it.
    void stop();
    bool isStopped();

    // Posts `event` to the user-interface thread and blocks until it has run
    // or the session is stopped; false when stopped. Reader thread only.
    static bool handOver(const std::shared_ptr<Session>& session, Event event);
};

} // namespace vacomm::detail
