// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/Session.h"

#include <algorithm>
#include <utility>

#include "platform/vacomm/HandOver.h"
#include "platform/vacomm/win32/Errors.h"
#include "platform/vacomm/win32/PortAccess.h"

namespace vacomm::detail {

Session::Session(Dispatcher& d, Deliver de, std::shared_ptr<TVaComm*> a, std::atomic<std::uint64_t>& w, std::string dev)
    : dispatcher(d), deliver(de), alive(std::move(a)), wakeups(w), device(std::move(dev)) {}

void Session::createEvents() {
    // Manual-reset, so once set it ends every later wait of the reader too.
    wake.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!wake) win32::raiseLast("Cannot make the reader's wake-up event for", device);
    // Manual-reset, because both the reader's wait and GetOverlappedResult in finishRead may wait
    // on it; the first must not use the signal up.
    readDone.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!readDone) win32::raiseLast("Cannot make the read event for", device);
    room.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!room) win32::raiseLast("Cannot make the room event for", device);
}

void Session::startRead() {
    readOv = OVERLAPPED{};
    readOv.hEvent = readDone.get();
    // Completes at once when bytes wait (TRUE) or later (ERROR_IO_PENDING);
    // either way its result is taken by finishRead.
    if (::ReadFile(port.get(), &readByte, 1, nullptr, &readOv) || ::GetLastError() == ERROR_IO_PENDING) {
        reading = true;
        return;
    }
    // No read is under way then: the reader skips its wait and hands the error over as Lost.
    readError = ::GetLastError();
}

void Session::finishRead(bool cancel) {
    // The reader and ReadText both end reads; whichever comes second finds nothing to do.
    if (!reading) return;
    if (cancel) ::CancelIoEx(port.get(), &readOv);
    DWORD got = 0;
    // Waits even after a cancel: until the read has ended, the driver may still write to readOv
    // and readByte. A byte that beat the cancel is kept.
    if (::GetOverlappedResult(port.get(), &readOv, &got, TRUE)) {
        if (got == 1) held.push_back(readByte);
    } else {
        const DWORD error = ::GetLastError();
        if (!(cancel && error == ERROR_OPERATION_ABORTED)) readError = error;
    }
    reading = false;
}

bool Session::absorbBacklog() {
    DWORD queued = 0;
    DWORD error = 0;
    if (!win32::queuedBytes(port.get(), queued, error)) {
        readError = error;
        // Not full, so the reader goes on; readError keeps it from starting a read.
        return true;
    }
    const std::size_t space = kHeldLimit - std::min(held.size(), kHeldLimit);
    // More queued than announced: the rest is new, and the read will tell.
    const auto wanted = static_cast<DWORD>(std::min({std::size_t{queued}, backlog, space}));
    // Counted off before the read, so a short or failed read is not asked for again. With a
    // backlog of 10 and 12 queued, 10 are taken and the other 2 complete the next one-byte read at
    // once.
    backlog -= wanted;
    if (wanted > 0) {
        const std::size_t start = held.size();
        held.resize(start + wanted);
        DWORD got = 0;
        const bool ok = win32::readQueued(port.get(), held.data() + start, wanted, got, error);
        held.resize(start + (ok ? got : 0));
        if (!ok) readError = error;
    }
    return backlog == 0 || held.size() < kHeldLimit || readError != 0;
}

void Session::stop() {
    {
        std::lock_guard lock(mutex);
        // Under the mutex, the reader either sees the flag before it starts a read, or has that
        // read cancelled here.
        stopped = true;
        // The reader ends its read itself, once woken: the OVERLAPPED is its.
        if (reading) ::CancelIoEx(port.get(), &readOv);
    }
    handedOver.notify_all();
    ::SetEvent(wake.get());
}

bool Session::isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
}

bool Session::handOver(const std::shared_ptr<Session>& session, Event event) {
    return HandOver(session, std::move(event));
}

} // namespace vacomm::detail
