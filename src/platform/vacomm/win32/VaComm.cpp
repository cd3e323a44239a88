// SPDX-License-Identifier: MIT
// TVaComm on Windows: the port's settings, Open and Close, the read, and the
// user-interface thread's side of the reader's hand-over.
//
// How it works
//   Open finds the device of the port number (PortChoice.h), opens it for
//   exclusive, overlapped use, asks for queues of ReadBufSize and
//   WriteBufSize bytes, puts the line settings in its DCB (RTS/CTS
//   handshaking, DTR raised) and reads them back: speed, data bits, parity
//   and stop bits must hold, flow control need not. Every timeout is 0, so a
//   read waits for all it asked for. Then it starts a reader thread.
//
//   The reader waits for each arrival with a one-byte overlapped ReadFile: it
//   ends the moment a byte comes and costs nothing while none does. The byte
//   it took is kept, first in line, and the reader posts a call to the
//   user-interface thread through the Dispatcher and blocks until that call
//   has run: notifications of one open port never overlap. The call takes
//   Count (the kept byte and the driver's cbInQue) and runs OnData; ReadText
//   gives the kept bytes, then reads what the driver has queued, at most
//   ReadBufSize in all. No read of the reader runs during a notification,
//   and ReadText outside one first ends the reader's read and keeps its
//   byte, so bytes never change order. When a full read left bytes behind,
//   or bytes came while the handler ran, the released reader notifies again
//   without waiting. Bytes the handler was told of and left unread wait for
//   the next arrival: the reader first takes them aside (up to 64 KiB), so
//   that its one-byte read waits for a new byte instead of taking one of
//   them.
//   WaitCommEvent(EV_RXCHAR) would be the textbook wait; the one-byte read
//   does the same on every driver and also works under wine, whose
//   pseudo-terminal ports fail WaitCommEvent.
//
//   Close runs on the user-interface thread: it marks the session stopped,
//   cancels the reader's read (CancelIoEx) and wakes it, and joins it. That
//   join never waits for a handler: a reader held in a hand-over is released
//   by the stop, and its read ends with the cancel, so no handle is used
//   after the close that follows. Then it discards pending input and output,
//   drops DTR and RTS and closes the port. A posted call that runs after
//   Close finds its session stopped and does nothing.
//
//   A read that fails (an unplugged adapter) has the port closed at once, on
//   the user-interface thread, and is reported once through OnDeviceLost, in
//   a call posted on its own so that the reader is released first. The
//   reader then makes a message-only window of its own and registers it for
//   device arrivals (RegisterDeviceNotification, every interface class); each
//   WM_DEVICECHANGE arrival has the user-interface thread try the same port
//   name with the settings in force, and the first open that succeeds raises
//   OnDeviceBack. Windows keeps a COM name for one adapter, so the same name
//   is the same adapter. Nothing polls; under wine no arrival is ever sent
//   for a serial port, so there only Close ends the wait.
//
//   Measured under wine on pseudo-terminals only; what only real Windows can
//   show: that the one-byte read wakes once per arrival without delay on a
//   UART or USB adapter's driver; that the share mode keeps a second opener
//   out (wine lets it in); that RTS handshaking and DTR reach the line; which
//   error a read gives when an adapter is pulled (wine: 109); and that the
//   adapter's return sends the arrival the watch waits for.
//
//   Where each part is: this file, Session (the state both threads share and
//   the hand-over), Reader (the reader thread), DeviceWatch (the wait for a
//   device to arrive), PortAccess (open, DCB, read-back, release), PortChoice
//   and PortLookup (which port a number opens), Errors (texts with the Win32
//   error), Handle (owned handles).
#include "platform/vacomm/VaComm.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/log/Log.h"
#include "platform/vacomm/Handlers.h"
#include "platform/vacomm/PortLookup.h"
#include "platform/vacomm/win32/Errors.h"
#include "platform/vacomm/win32/PortAccess.h"
#include "platform/vacomm/win32/Reader.h"
#include "platform/vacomm/win32/Session.h"

namespace vacomm {

using detail::Event;
using detail::Session;

void TVaComm::applySettings(const LineSettings& wanted) {
    if (wanted == settings_) return;
    // Closed, or waiting for a vanished device: used at the next open.
    if (session_ && session_->port) {
        const HANDLE port = session_->port.get();
        try {
            win32::configure(port, wanted, device_);
        } catch (...) {
            // The settings in force stay what the device runs with.
            try {
                win32::configure(port, settings_, device_);
            } catch (...) {
            }
            throw;
        }
    }
    settings_ = wanted;
}

void TVaComm::Open() {
    if (Active()) throw EVaCommError("The port is already open", 0, device_);
    joinFinishedReaders();

    const std::string device = lookup_ ? lookup_(portNum_) : SystemDeviceFor(portNum_);
    if (device.empty())
        throw win32::vacommError("No serial device for port " + std::to_string(portNum_), ERROR_FILE_NOT_FOUND, {});

    auto session = std::make_shared<Session>(dispatcher_, &TVaComm::deliver, alive_, wakeups_, device);
    session->port = win32::openPort(device, settings_);
    try {
        session->createEvents();
        readers_.reserve(readers_.size() + 1);
        readers_.emplace_back(&detail::readerMain, session);
    } catch (const std::system_error& e) {
        win32::releasePort(session->port);
        win32::raise("Cannot start the reader for", static_cast<DWORD>(e.code().value()), device);
    } catch (...) {
        win32::releasePort(session->port);
        throw;
    }
    device_ = device;
    session_ = std::move(session);
}

void TVaComm::Close() {
    if (!session_) return;
    const std::shared_ptr<Session> session = std::exchange(session_, nullptr);
    session->stop();
    // Bounded: the stop released the reader from any hand-over and ended its
    // read or its wait for the device.
    joinFinishedReaders();

    const win32::ReleaseFailure failure = win32::releasePort(session->port);
    const std::string device = std::exchange(device_, {});
    if (failure.osError != 0) win32::raise(failure.what, failure.osError, device);
}

std::string TVaComm::ReadText() {
    if (!session_ || !session_->port) return {};
    Session& session = *session_;
    const HANDLE port = session.port.get();
    std::string text;
    // Under the mutex throughout: the reader starts no read meanwhile, so the
    // queue's count is what the read below gets.
    std::lock_guard lock(session.mutex);
    // Outside a notification the reader's read may be under way: ended here,
    // its byte comes before the queue's. Its error stays for the reader.
    session.finishRead(true);
    const std::size_t kept = std::min<std::size_t>(session.held.size(), ReadBufSize);
    text.assign(session.held, 0, kept);
    session.held.erase(0, kept);
    if (kept > 0) ::SetEvent(session.room.get());

    if (text.size() < static_cast<std::size_t>(ReadBufSize)) {
        DWORD queued = 0;
        DWORD error = 0;
        if (!win32::queuedBytes(port, queued, error)) {
            // Bytes already taken are not thrown away; the failure shows
            // again on the next read.
            if (!text.empty()) return text;
            win32::raise("Cannot read the state of", error, device_);
        }
        const DWORD wanted = std::min<DWORD>(queued, static_cast<DWORD>(ReadBufSize - text.size()));
        if (wanted > 0) {
            const std::size_t start = text.size();
            text.resize(start + wanted);
            DWORD got = 0;
            if (!win32::readQueued(port, text.data() + start, wanted, got, error)) {
                text.resize(start);
                if (!text.empty()) return text;
                win32::raise("Cannot read from", error, device_);
            }
            text.resize(start + got);
        }
    }
    session.taken += text.size();
    if (text.size() == static_cast<std::size_t>(ReadBufSize)) session.readFull = true;
    return text;
}

// ---- user-interface thread -------------------------------------------------

// Runs inside the Dispatcher's frame (the message loop): nothing may leave it.
void TVaComm::deliver(const std::shared_ptr<Session>& session, const Event& event) noexcept {
    callHandler(session->alive, [&] {
        TVaComm* self = *session->alive;
        if (self == nullptr || session->isStopped()) {
            if (event.kind == Event::Failure) detail::writeStderr(event.failure);
            return;
        }
        switch (event.kind) {
        case Event::Data: self->portEvent(session, false); break;
        case Event::Lost: self->deviceLost(session, static_cast<int>(event.osError)); break;
        case Event::Reopen: self->tryReopen(*session); break;
        case Event::Failure: self->reportException(event.failure); break;
        }
    });
}

void TVaComm::portEvent(const std::shared_ptr<Session>& session, bool /*hangup*/) {
    if (!session->port) return;
    DWORD queued = 0;
    DWORD error = 0;
    if (!win32::queuedBytes(session->port.get(), queued, error)) {
        // A port whose status cannot be had is gone (under wine: error 21
        // once the other side of the pseudo-terminal closed).
        deviceLost(session, static_cast<int>(error));
        return;
    }
    std::size_t kept;
    {
        std::lock_guard lock(session->mutex);
        kept = session->held.size();
    }
    // Count is taken here, on this thread, right before the handler.
    const auto count = static_cast<std::int32_t>(std::min<std::size_t>(kept + queued, INT32_MAX));
    const std::shared_ptr<TVaComm*> alive = alive_;
    session->readFull = false;
    session->taken = 0;
    callHandler(alive, [&] {
        if (OnData) OnData(this, count);
    });
    if (*alive == nullptr || session_ != session || !session->port) return;
    // What waits now: the bytes this notification announced and its handler
    // left wait for the next arrival (the reader takes them aside, so that
    // its read waits for a new byte); bytes that came while the handler ran,
    // or that a full read left behind, are notified again at once.
    DWORD queuedNow = 0;
    if (!win32::queuedBytes(session->port.get(), queuedNow, error)) return; // the reader's read will tell
    const std::size_t announcedLeft = static_cast<std::size_t>(count) - std::min<std::size_t>(session->taken, count);
    std::lock_guard lock(session->mutex);
    const std::size_t waiting = session->held.size() + queuedNow;
    if (waiting > 0 && (session->readFull || waiting > announcedLeft)) {
        session->more = true;
        session->backlog = 0;
    } else {
        session->backlog = queuedNow;
    }
}

void TVaComm::deviceLost(const std::shared_ptr<Session>& session, int osError) {
    EVaCommError error = win32::vacommError("The device has gone:", static_cast<DWORD>(osError), device_);
    // Released at once: the reader waits in this hand-over, so no read of
    // its is under way on the handle.
    {
        std::lock_guard lock(session->mutex);
        session->port.reset();
        session->lost = true;
        // What the device sent before it went goes with it, as the queue did.
        session->held.clear();
        session->backlog = 0;
        session->more = false;
    }
    logging::Log("%s; waiting for it to come back", error.what());
    // Not reported from here: this call holds the reader, which starts the
    // wait for the device only when it is released.
    session->dispatcher.post([session, error = std::move(error)] {
        if (!session->isStopped()) reportLoss(session->alive, error);
    });
}

void TVaComm::tryReopen(Session& session) {
    {
        std::lock_guard lock(session.mutex);
        if (!session.lost) return;
    }
    try {
        win32::UniqueHandle port = win32::openPort(session.device, settings_);
        std::lock_guard lock(session.mutex);
        session.port = std::move(port);
        session.lost = false;
    } catch (const EVaCommError& e) {
        // Not there (yet), or there but failing (refused settings): the next
        // arrival tries again.
        logging::Log("not reopened: %s", e.what());
        return;
    } catch (...) {
        reportException(std::current_exception());
        return;
    }
    logging::Log("%s is back", session.device.c_str());
    callHandler(alive_, [&] {
        if (OnDeviceBack) OnDeviceBack(this);
    });
}

} // namespace vacomm
