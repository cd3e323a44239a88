// SPDX-License-Identifier: MIT
#include "serial/UnattendedStart.h"

#include <unistd.h>

#include <cstring>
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
    watch_.reset();
    directory_.reset();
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
    if (form_.MinButton->isEnabled())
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
    const bool openable = !device.empty() && ::access(device.c_str(), R_OK | W_OK) == 0;
    if (!openable) {
        if (!watch_) {
            directory_ = std::make_unique<posix::DirectoryWatch>(deviceDir_);
            if (!directory_->ok()) {
                logging::Log("cannot watch %s for COM %d: %s; pressing Start now", deviceDir_.c_str(),
                             static_cast<int>(port), std::strerror(directory_->error()));
                form_.StartClick(form_.Start);
                return;
            }
            watch_ = std::make_unique<vcl::TDescriptorWatch>(directory_->fd(), [this] {
                directory_->consume();
                vcl::Guarded([this] { tryStart(); });
            });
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
