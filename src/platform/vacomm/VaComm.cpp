// SPDX-License-Identifier: MIT
// TVaComm: the port's settings, Open and Close, the read, and the user-interface
// thread's side of the reader's hand-over; the "how it works" block is in
// VaComm.h.
#include "platform/vacomm/VaComm.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/log/Log.h"
#include "platform/vacomm/AdapterIdentity.h"
#include "platform/vacomm/DeviceAccess.h"
#include "platform/vacomm/Errors.h"
#include "platform/vacomm/Handlers.h"
#include "platform/vacomm/OtherHolders.h"
#include "platform/vacomm/PortLookup.h"
#include "platform/vacomm/Reader.h"
#include "platform/vacomm/Session.h"

namespace vacomm {

using detail::DeviceGuard;
using detail::Event;
using detail::Session;

namespace detail {
namespace {

void retryNotReady(Session& session) {
    // The node is there but refuses the open: the USB serial driver takes no
    // open until all of the adapter's ports are made, and without udev (or
    // with its permissions already right) no change of the name follows.
    // Tried again a few times, sooner first; then only a change of the name
    // tries again.
    constexpr std::array kRetryAfter{20, 40, 80, 160, 320, 640, 1280, 2560};
    if (session.notReadyTries >= static_cast<int>(kRetryAfter.size())) return;
    const auto after = std::chrono::milliseconds(kRetryAfter[static_cast<std::size_t>(session.notReadyTries++)]);
    std::lock_guard lock(session.mutex);
    session.retryAt = std::chrono::steady_clock::now() + after;
    // The reader is held in this hand-over, and looks at it when released.
}

} // namespace
} // namespace detail

void TVaComm::applySettings(const LineSettings& wanted) {
    if (wanted == settings_) return;
    // Closed, or waiting for a vanished device: used at the next open.
    if (fd_) {
        try {
            detail::configure(fd_.get(), wanted, device_);
        } catch (...) {
            // The settings in force stay what the device runs with.
            try {
                detail::configure(fd_.get(), settings_, device_);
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
    if (device.empty()) throw detail::vacommError("No serial device for port " + std::to_string(portNum_), ENODEV, {});

    std::string returnPath = StableDevicePath(device);
    std::optional<std::string> identity = detail::identityToMatch(device, returnPath, identity_);

    UniqueFd fd = detail::openDevice(device, settings_);
    // From here on a failure must also give back the exclusive mark.
    DeviceGuard guard(std::move(fd));
    guard.markExclusive();

    // Its kind from the descriptor itself: what the name pointed at may have
    // changed since.
    detail::DeviceMark mark{detail::terminalKindOf(guard.get()), std::move(identity)};
    auto session = std::make_shared<Session>(dispatcher_, &TVaComm::deliver, alive_, wakeups_, std::move(returnPath),
                                             std::move(mark));
    try {
        session->openWaitSet();
        // Edge-triggered: one wake-up per arrival, none for bytes left unread.
        // Bytes already waiting count as an arrival.
        session->watch(guard.get(), EPOLLIN | EPOLLET, detail::kDeviceTag);

        readers_.reserve(readers_.size() + 1);
        readers_.emplace_back(&detail::readerMain, session);
    } catch (const std::system_error& e) {
        detail::raise("Cannot start the reader for", e.code().value(), device);
    }

    fd_ = guard.release();
    device_ = device;
    session_ = std::move(session);
}

void TVaComm::Close() {
    if (!session_) return;
    const std::shared_ptr<Session> session = std::exchange(session_, nullptr);
    session->stop();

    detail::ReleaseFailure failure;
    if (fd_) {
        session->unwatch(fd_.get());
        failure = detail::releaseDevice(fd_);
    }
    const std::string device = std::exchange(device_, {});
    if (failure.osError != 0) detail::raise(failure.what, failure.osError, device);
}

std::string TVaComm::ReadText() {
    if (!fd_) return {};
    // At most one input queue, ReadBufSize: a flood is handed on in bounded
    // parts, so what a handler still works off after Close is bounded too.
    std::array<char, ReadBufSize> buffer;
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // 0: the device hung up (nothing waiting gives EAGAIN here, or 0 on a
        // blocking descriptor with VMIN 0); the reader reports a hang-up.
        if (n == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // Bytes already taken are not thrown away; the failure shows again on
        // the next read.
        if (got > 0) break;
        detail::raise("Cannot read from", err, device_);
    }
    if (got == buffer.size() && session_) session_->readFull = true;
    return std::string(buffer.data(), got);
}

// ---- user-interface thread -------------------------------------------------

// Runs inside the Dispatcher's frame (Qt's event loop): nothing may leave it.
void TVaComm::deliver(const std::shared_ptr<Session>& session, const Event& event) noexcept {
    // The handlers' own exceptions are caught where they are called; what
    // comes out here is the component failing. A handler may have destroyed it
    // meanwhile.
    callHandler(session->alive, [&] {
        TVaComm* self = *session->alive;
        if (self == nullptr || session->isStopped()) {
            if (event.kind == Event::Failure) detail::writeStderr(event.failure);
            return;
        }
        switch (event.kind) {
        case Event::PortEvent: self->portEvent(session, event.hangup); break;
        case Event::Reopen:
            session->notReadyTries = 0; // the name changed: a new node
            self->tryReopen(*session);
            break;
        case Event::RetryReopen: self->tryReopen(*session); break;
        case Event::Failure: self->reportException(event.failure); break;
        }
    });
}

void TVaComm::portEvent(const std::shared_ptr<Session>& session, bool hangup) {
    if (!fd_) return;
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) < 0) {
        const int err = errno;
        if (hangup || err == EIO || err == ENXIO || err == ENODEV)
            deviceLost(session, err);
        else
            reportException(
                std::make_exception_ptr(detail::vacommError("Cannot count the bytes waiting in", err, device_)));
        return;
    }
    // Count is taken here, on this thread, right before the handler.
    const std::shared_ptr<TVaComm*> alive = alive_;
    session->readFull = false;
    callHandler(alive, [&] {
        if (OnData) OnData(this, static_cast<std::int32_t>(count));
    });
    // Bytes a full read left behind are no new arrival, so the edge-triggered
    // wait would not announce them: the reader goes round once more at once.
    // Bytes a handler did not read at all still wait for the next arrival.
    if (*alive == nullptr || session_ != session || !fd_ || !session->readFull) return;
    int left = 0;
    if (::ioctl(fd_.get(), FIONREAD, &left) == 0 && left > 0) {
        std::lock_guard lock(session->mutex);
        session->more = true;
    }
}

void TVaComm::deviceLost(const std::shared_ptr<Session>& session, int osError) {
    EVaCommError error = detail::vacommError("The device has gone:", osError, device_);
    // Released at once, here where the descriptor is owned, so the kernel can
    // give the adapter its old name when it comes back. The flock goes with
    // the descriptor; the modem lines and queues went with the device.
    session->unwatch(fd_.get());
    fd_.reset();
    {
        std::lock_guard lock(session->mutex);
        session->lost = true;
    }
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
        if (!detail::mayTakeBack(session.returnPath, session.mark, identity_, session.refused)) return;
        // Looked at again once open: the name may have been pointed elsewhere
        // since.
        UniqueFd fd = detail::openDevice(session.returnPath, settings_, [&](int opened) {
            return detail::openedTheSameKind(opened, session.returnPath, session.mark, session.refused);
        });
        if (!fd) return;
        DeviceGuard guard(std::move(fd));
        guard.markExclusive();
        session.watch(guard.get(), EPOLLIN | EPOLLET, detail::kDeviceTag);
        fd_ = guard.release();
    } catch (const detail::HeldElsewhere& e) {
        // Taken meanwhile by a program that does not lock: refused as Start
        // would refuse it. Nothing tells when that program lets go, so the
        // wait goes on for the next change of the name (the adapter plugged
        // in again); Stop and Start try at once.
        logging::Log("not reopened: %s; waiting for it to be plugged in again", e.what());
        return;
    } catch (const EVaCommError& e) {
        // Not there (yet), not ready (udev still setting permissions) or
        // probed by another program: the next change of the name tries again.
        // The device there but failing otherwise (refused settings) is
        // logged; it is tried again all the same.
        if (!detail::notReadyYet(e.osError()))
            logging::Log("not reopened: %s", e.what());
        else if (e.osError() != ENOENT)
            detail::retryNotReady(session);
        return;
    } catch (...) {
        reportException(std::current_exception());
        return;
    }
    session.refused.reset();
    {
        std::lock_guard lock(session.mutex);
        session.lost = false;
        session.retryAt.reset();
    }
    callHandler(alive_, [&] {
        if (OnDeviceBack) OnDeviceBack(this);
    });
}

} // namespace vacomm
