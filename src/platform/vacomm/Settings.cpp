// SPDX-License-Identifier: MIT
// The component's settings as every platform keeps them: a change is applied
// to an open port at once (applySettings, the platform's), and a port number
// only while the port is closed.
#include "platform/vacomm/VaComm.h"

namespace vacomm {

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
