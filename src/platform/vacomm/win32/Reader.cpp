// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/Reader.h"

#include <optional>
#include <utility>

#include "platform/vacomm/HandOver.h"
#include "platform/vacomm/win32/DeviceWatch.h"
#include "platform/vacomm/win32/Errors.h"

namespace vacomm::detail {

namespace {

// While the device is gone: waits for a device to arrive, or for Close, and
// has the user-interface thread try the port again. False once stopped.
bool awaitReturn(const std::shared_ptr<Session>& keep) {
    Session& session = *keep;
    std::optional<win32::DeviceWatch> watch;
    try {
        watch.emplace();
    } catch (...) {
        // Without a watch only Close can end the wait.
        if (!Session::handOver(keep, Event{Event::Failure, 0, std::current_exception()})) return false;
    }
    // It may be back already, before the watch was in place.
    if (!Session::handOver(keep, Event{Event::Reopen})) return false;
    for (;;) {
        {
            std::lock_guard lock(session.mutex);
            if (session.stopped) return false;
            if (!session.lost) return true;
        }
        const HANDLE wake = session.wake.get();
        // Without a watch there are no messages to wait for.
        const DWORD woken = watch ? ::MsgWaitForMultipleObjectsEx(1, &wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                                  : ::WaitForSingleObject(wake, INFINITE);
        session.wakeups.fetch_add(1);
        if (woken == WAIT_OBJECT_0) return false;
        if (woken == WAIT_FAILED) throw win32::vacommError("Cannot wait for the return of", ::GetLastError(), {});
        if (watch && watch->arrivals() && !Session::handOver(keep, Event{Event::Reopen})) return false;
    }
}

void readerLoop(const std::shared_ptr<Session>& keep) {
    Session& session = *keep;
    for (;;) {
        bool lost;
        bool more = false;
        bool reading = false;
        bool full = false;
        {
            std::lock_guard lock(session.mutex);
            if (session.stopped) return;
            lost = session.lost;
            if (!lost) {
                more = std::exchange(session.more, false);
                if (!more) {
                    // Bytes a handler left unread wait for the next arrival;
                    // bytes waiting at the open or the return are one.
                    full = session.backlog > 0 ? !session.absorbBacklog() : session.held.size() >= Session::kHeldLimit;
                    if (!full && session.readError == 0) session.startRead();
                    reading = session.reading;
                }
            }
        }
        if (lost) {
            if (!awaitReturn(keep)) return;
            continue;
        }
        if (full) {
            // Handlers left kHeldLimit bytes unread: nothing more is taken,
            // nor notified, until a read makes room, as a full queue takes
            // nothing more.
            const HANDLE waits[] = {session.room.get(), session.wake.get()};
            const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            session.wakeups.fetch_add(1);
            if (woken == WAIT_FAILED) throw win32::vacommError("Cannot wait on", ::GetLastError(), session.device);
            continue;
        }
        if (reading) {
            const HANDLE waits[] = {session.readDone.get(), session.wake.get()};
            const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            session.wakeups.fetch_add(1);
            if (woken == WAIT_FAILED) throw win32::vacommError("Cannot wait on", ::GetLastError(), session.device);
        }
        DWORD error;
        bool data;
        {
            std::lock_guard lock(session.mutex);
            session.finishRead(session.stopped);
            if (session.stopped) return;
            error = std::exchange(session.readError, 0);
            data = more || !session.held.empty();
        }
        // A read that failed for any reason but Close is a port that can no
        // longer be read: an unplugged adapter (under wine: the other side of
        // the pseudo-terminal closed, error 109), a driver gone. Released and
        // waited for.
        if (error != 0) {
            if (!Session::handOver(keep, Event{Event::Lost, error})) return;
        } else if (data) {
            if (!Session::handOver(keep, Event{Event::Data})) return;
        }
        // Else a ReadText outside a notification took the byte: nothing new.
    }
}

} // namespace

// By value: the thread's own reference keeps the session alive as long as it runs.
void readerMain(std::shared_ptr<Session> session) noexcept { // NOLINT(performance-unnecessary-value-param)
    RunReader<Event>(session, readerLoop);
    std::lock_guard lock(session->mutex);
    session->finishRead(true);
}

} // namespace vacomm::detail
