// SPDX-License-Identifier: MIT
#include "serial/UnattendedStart.h"

#include <utility>

#include "platform/log/Log.h"
#include "shell/Unit1.h"

UnattendedStart::UnattendedStart(TForm1& form, vacomm::DeviceLookup lookup, std::string deviceDir, bool start,
                                 bool minimized)
    : form_(form), lookup_(std::move(lookup)), deviceDir_(std::move(deviceDir)), start_(start), minimized_(minimized) {
    // After the window has shown: a window minimised before it is mapped
    // comes up normal all the same.
    queue_.Post([this] { vcl::Guarded([this] { begin(); }); });
}

void UnattendedStart::Cancel() {
    cancelled_ = true;
    arrival_.reset();
}

void UnattendedStart::begin() {
    if (!start_ || cancelled_) {
        minimizeOnce();
        return;
    }
    tryStart();
}

void UnattendedStart::minimizeOnce() {
    if (!minimized_ || minimizedAlready_) return;
    minimizedAlready_ = true;
    // Running, as Minimieren does; idle (waiting), as the title bar's box does.
    if (form_.MinButton->Enabled())
        form_.MinButtonClick(form_.MinButton);
    else if (vcl::Application)
        vcl::Application->Minimize();
}

void UnattendedStart::tryStart() {
    if (cancelled_) return;
    const std::int32_t port = form_.VaComm1->PortNum();
    const std::string device = lookup_(port);
    // A node just made by the kernel belongs to root until udev gives it its
    // group a moment later.
    const bool openable = !device.empty() && sys::MayOpen(device);
    if (!openable) {
        if (!arrival_) {
            arrival_ =
                std::make_unique<sys::DeviceArrival>(deviceDir_, [this] { vcl::Guarded([this] { tryStart(); }); });
            if (!arrival_->Ok()) {
                logging::Log("cannot watch %s for COM %d: %s; pressing Start now", deviceDir_.c_str(),
                             static_cast<int>(port), arrival_->Error().c_str());
                arrival_.reset();
                form_.StartClick(form_.Start);
                return;
            }
            logging::Log("COM %d: no device yet; Start follows when one is plugged in", static_cast<int>(port));
        }
        if (!device.empty() && device != notYetOpenable_) {
            notYetOpenable_ = device;
            logging::Log("COM %d: %s is there but may not be opened yet; waiting", static_cast<int>(port),
                         device.c_str());
        }
        minimizeOnce();
        return;
    }
    form_.StartClick(form_.Start); // ends the wait
    minimizeOnce();
}
