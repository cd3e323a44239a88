// SPDX-License-Identifier: MIT
#include "platform/vacomm/DeviceAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "platform/log/Log.h"
#include "platform/vacomm/AdapterIdentity.h"
#include "platform/vacomm/CustomSpeed.h"
#include "platform/vacomm/Errors.h"
#include "platform/vacomm/OtherHolders.h"
#include "platform/vacomm/RateTable.h"

namespace vacomm::detail {

namespace {

// Told by what the device is, not by how it answers, so that a real driver's
// refusal never passes as a pseudo-terminal's quirk.
bool isPseudoTerminal(int fd) {
    return terminalKindOf(fd) == kPseudoTerminalKind;
}

} // namespace

DeviceGuard::~DeviceGuard() {
    if (fd_ && exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
}

void configure(int fd, const LineSettings& settings, const std::string& device) {
    if (const std::string what = UnsupportedSetting(settings); !what.empty())
        raise("Serial devices take no " + what + ":", EINVAL, device);

    const bool pseudoTerminal = isPseudoTerminal(fd);
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) raise("Cannot read the settings of", errno, device);
    MakeLineTermios(tio, settings);
    // A pseudo-terminal never keeps 7 bits or parity, and recent kernels
    // answer EINVAL when nothing else of the request was new; its read-back
    // still has to hold the rest.
    if (retryOnEintr([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) < 0 && !(errno == EINVAL && pseudoTerminal))
        raise("Cannot apply the settings to", errno, device);

    const Rate& rate = *FindRate(settings.baudrate);
    if (rate.speed == kCustomSpeed) {
        if (const int err = SetCustomSpeed(fd, rate.bitsPerSecond))
            raise("Cannot set " + std::to_string(rate.bitsPerSecond) + " bits per second on", err, device);
    }

    termios back{};
    if (::tcgetattr(fd, &back) < 0) raise("Cannot read back the settings of", errno, device);
    HeldSettings held;
    held.cflag = back.c_cflag;
    if (const int err = GetLineSpeed(fd, held.bitsPerSecond)) {
        // Without termios2 (an emulator lacks it) a standard speed still reads back.
        const Rate* standard = FindStandardRate(::cfgetospeed(&back));
        if (!standard || (err != ENOSYS && err != ENOTTY && err != EINVAL))
            raise("Cannot read back the speed of", err, device);
        held.bitsPerSecond = standard->bitsPerSecond;
    }
    const SettingsCheck check = CheckHeldSettings(settings, held, pseudoTerminal);
    if (!check.refused.empty()) raise("The device refuses " + check.refused + ":", EINVAL, device);
    if (check.withoutFlowControl) logging::Log("%s keeps no RTS/CTS flow control; used without it", device.c_str());
}

UniqueFd openDevice(const std::string& device, const LineSettings& settings, const std::function<bool(int)>& admit) {
    // O_NONBLOCK: neither the open (carrier) nor any read may wait.
    // O_NOCTTY: a serial line never becomes our controlling terminal.
    UniqueFd fd(retryOnEintr([&] { return ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) raise("Cannot open", errno, device);
    if (admit && !admit(fd.get())) return {};
    DeviceGuard guard(std::move(fd));

    // The flock first: TIOCEXCL does not stop root, the lock stops everyone who
    // asks for it. Taken before TIOCEXCL so a failed attempt leaves another
    // program's device untouched.
    if (retryOnEintr([&] { return ::flock(guard.get(), LOCK_EX | LOCK_NB); }) < 0)
        raise("The device is in use:", errno, device);
    // Marked by someone else already only if we are root: their mark stays
    // theirs when the holder check below refuses.
    int markedBefore = 0;
    if (::ioctl(guard.get(), TIOCGEXCL, &markedBefore) < 0) markedBefore = 0;
    if (::ioctl(guard.get(), TIOCEXCL) < 0) raise("Cannot take exclusive use of", errno, device);
    if (markedBefore == 0) guard.markExclusive();

    // Programs that opened it without the lock. Looked for once the mark is
    // set, so that no one but root can open it behind the look.
    RefuseOtherHolders(guard.get(), device);

    configure(guard.get(), settings, device);

    // DTREnable and RTSEnable: raised while open. With CRTSCTS the driver
    // drives RTS from here on.
    const int lines = (settings.dtrEnable ? TIOCM_DTR : 0) | (settings.rtsEnable ? TIOCM_RTS : 0);
    if (lines != 0 && ::ioctl(guard.get(), TIOCMBIS, &lines) < 0 && !noModemLines(errno))
        raise("Cannot raise DTR and RTS on", errno, device);

    // ReadBufSize and WriteBufSize: Linux has no call to size a terminal's
    // queues in general (only a few drivers take TIOCSSERIAL hints), so they
    // are not passed on; ReadText keeps to ReadBufSize itself.
    return guard.release();
}

ReleaseFailure releaseDevice(UniqueFd& fd) {
    ReleaseFailure failure;
    const auto note = [&](const char* step, int err) {
        if (failure.osError == 0 && err != 0) failure = {step, err};
    };
    const int raw = fd.get();
    if (retryOnEintr([&] { return ::tcflush(raw, TCIOFLUSH); }) < 0) note("Cannot discard the buffers of", errno);
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(raw, TIOCMBIC, &lines) < 0 && !noModemLines(errno)) note("Cannot drop DTR and RTS on", errno);
    if (::ioctl(raw, TIOCNXCL) < 0) note("Cannot give up exclusive use of", errno);
    if (::flock(raw, LOCK_UN) < 0) note("Cannot unlock", errno);
    if (const int err = fd.close(); err != 0 && err != EINTR) note("Cannot close", err);
    return failure;
}

} // namespace vacomm::detail
