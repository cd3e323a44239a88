// SPDX-License-Identifier: MIT
// The component on Windows keeps its settings and reports every open as
// failed: the port itself is not reached from this build yet.
#include "platform/vacomm/VaComm.h"

#include "platform/log/Log.h"

namespace vacomm {

TVaComm::TVaComm(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}

TVaComm::~TVaComm() = default;

void TVaComm::SetPortNum(std::int32_t value) {
    portNum_ = value;
}
void TVaComm::SetBaudrate(TVaBaudrate value) {
    settings_.baudrate = value;
}
void TVaComm::SetDatabits(TVaDatabits value) {
    settings_.databits = value;
}
void TVaComm::SetStopbits(TVaStopbits value) {
    settings_.stopbits = value;
}
void TVaComm::SetParity(TVaParity value) {
    settings_.parity = value;
}

void TVaComm::Open() {
    device_ = lookup_ ? lookup_(portNum_) : std::string();
    throw EVaCommError("serial ports cannot be opened by this Windows build yet", 0, device_);
}

void TVaComm::Close() {}

bool TVaComm::Active() const {
    return false;
}

std::string TVaComm::ReadText() {
    return {};
}

} // namespace vacomm
