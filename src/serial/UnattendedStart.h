// SPDX-License-Identifier: MIT
// The command line's Start: pressed once the message loop runs, or, while the
// port's device is not there yet (an adapter plugged in after login), as soon
// as it appears and may be opened. The user's own Start or Stop ends the wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/DeviceArrival.h"
#include "platform/vacomm/VaComm.h"
#include "platform/vcl/CallQueue.h"

class TForm1;

class UnattendedStart {
public:
    // `deviceDir` is where device nodes appear (/dev).
    UnattendedStart(TForm1& form, vacomm::DeviceLookup lookup, std::string deviceDir, bool start, bool minimized);
    UnattendedStart(const UnattendedStart&) = delete;
    UnattendedStart& operator=(const UnattendedStart&) = delete;

    bool Waiting() const { return arrival_ != nullptr; }
    // The user pressed Start or Stop: no Start of ours follows. May be called
    // from within this object's own Start.
    void Cancel();

private:
    void begin();
    // Presses Start when the device is there; else waits for it.
    void tryStart();
    void minimizeOnce();

    TForm1& form_;
    vacomm::DeviceLookup lookup_;
    std::string deviceDir_;
    bool start_;
    bool minimized_;
    bool minimizedAlready_ = false;
    bool cancelled_ = false;
    std::string notYetOpenable_; // logged once
    std::unique_ptr<sys::DeviceArrival> arrival_;
    vcl::TCallQueue queue_;
};
