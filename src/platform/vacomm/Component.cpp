// SPDX-License-Identifier: MIT
// What every platform's component shares: its life and its readers', the
// report of a failure, the log of a handler's exception nobody takes, and its
// settings: a change is applied to an open
// port at once (applySettings, the platform's), and a port number only while
// the port is closed.
#include <thread>

#include "platform/log/Log.h"
#include "platform/vacomm/Handlers.h"
#include "platform/vacomm/VaComm.h"

namespace vacomm {

namespace detail {
void writeStderr(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        logging::Log("%s", e.what());
    } catch (...) {
        logging::Log("unknown exception in a serial port handler");
    }
}

} // namespace detail

TVaComm::TVaComm(Dispatcher& dispatcher) : dispatcher_(dispatcher), alive_(std::make_shared<TVaComm*>(this)) {}

TVaComm::~TVaComm() {
    try {
        Close();
    } catch (...) {
        // The port is released whatever Close reports; nobody is left to tell.
    }
    *alive_ = nullptr;
    joinFinishedReaders();
}

void TVaComm::joinFinishedReaders() {
    // Every reader here belongs to a stopped session: it is on its way out, or
    // about to be released from its wait, so join cannot hang.
    for (std::thread& reader : readers_)
        if (reader.joinable()) reader.join();
    readers_.clear();
}

// Posted on its own by the platform's loss of a device, so that the reader is
// released first; the component may be gone by the time it runs.
void TVaComm::reportLoss(const std::shared_ptr<TVaComm*>& alive, const EVaCommError& error) noexcept {
    TVaComm* self = *alive;
    if (self == nullptr) return;
    callHandler(alive, [&] {
        if (self->OnDeviceLost)
            self->OnDeviceLost(self, error);
        else
            self->reportException(std::make_exception_ptr(error));
    });
}

void TVaComm::reportException(std::exception_ptr error) noexcept {
    try {
        if (OnHandlerException) {
            OnHandlerException(error);
            return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    detail::writeStderr(error);
}

template <class T> void TVaComm::changeSetting(T LineSettings::*field, T value) {
    LineSettings wanted = settings_;
    wanted.*field = value;
    applySettings(wanted);
}

void TVaComm::SetPortNum(std::int32_t value) {
    if (value == portNum_) return;
    if (Active()) throw EVaCommError("Can't perform this operation when port is open");
    portNum_ = value;
}
void TVaComm::SetBaudrate(TVaBaudrate value) {
    changeSetting(&LineSettings::baudrate, value);
}
void TVaComm::SetDatabits(TVaDatabits value) {
    changeSetting(&LineSettings::databits, value);
}
void TVaComm::SetStopbits(TVaStopbits value) {
    changeSetting(&LineSettings::stopbits, value);
}
void TVaComm::SetParity(TVaParity value) {
    changeSetting(&LineSettings::parity, value);
}

bool TVaComm::Active() const {
    return session_ != nullptr;
}

} // namespace vacomm
