#include "platform/vacomm/LineTermios.h"

#include <algorithm>

namespace vacomm::detail {

speed_t StandardSpeed(TVaBaudrate rate) {
    switch (rate) {
    case br110: return B110;
    case br300: return B300;
    case br600: return B600;
    case br1200: return B1200;
    case br2400: return B2400;
    case br4800: return B4800;
    case br9600: return B9600;
    case br19200: return B19200;
    case br38400: return B38400;
    case br57600: return B57600;
    case br115200: return B115200;
    case br14400:
    case br56000:
    case br128000:
    case br256000: return B0;
    }
    return B0;
}

std::string UnsupportedSetting(const LineSettings& settings) {
    // termios has CS5 to CS8 and one or two stop bits, nothing else.
    if (settings.databits == db4) return "4 data bits";
    if (settings.stopbits == sb15) return "1.5 stop bits";
    return {};
}

void MakeLineTermios(termios& tio, const LineSettings& settings) {
    // Whole flag words are replaced, not patched, so nothing left over from
    // the device's previous user (ISTRIP, ICRNL, IXON, ...) survives. With
    // IGNBRK and BRKINT both off a break arrives as a 0 byte, like any other.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;

    // HUPCL drops DTR and RTS at the last close, also when the program dies.
    tcflag_t cflag = CREAD | CLOCAL | HUPCL;
    switch (settings.databits) {
    case db5: cflag |= CS5; break;
    case db6: cflag |= CS6; break;
    case db7: cflag |= CS7; break;
    case db4:
    case db8: cflag |= CS8; break;
    }
    if (settings.stopbits == sb2) cflag |= CSTOPB;
    switch (settings.parity) {
    case paNone: break;
    case paOdd: cflag |= PARENB | PARODD; break;
    case paEven: cflag |= PARENB; break;
    case paMark: cflag |= PARENB | CMSPAR | PARODD; break;
    case paSpace: cflag |= PARENB | CMSPAR; break;
    }
    if (settings.flowControl == fcRtsCts) cflag |= CRTSCTS;

    const speed_t speed = StandardSpeed(settings.baudrate);
    if (speed == B0) cflag |= tio.c_cflag & (CBAUD | CIBAUD);
    tio.c_cflag = cflag;
    if (speed != B0) cfsetspeed(&tio, speed);

    std::fill(std::begin(tio.c_cc), std::end(tio.c_cc), cc_t{0});
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

SettingsCheck CheckHeldSettings(const LineSettings& asked, const HeldSettings& held, bool pseudoTerminal) {
    termios wanted{};
    MakeLineTermios(wanted, asked);
    SettingsCheck check;
    const auto refuse = [&](std::string what) {
        if (check.refused.empty()) check.refused = std::move(what);
    };

    const std::uint32_t rate = BaudrateValue(asked.baudrate);
    const std::uint32_t actual = held.bitsPerSecond;
    const std::uint32_t diff = actual > rate ? actual - rate : rate - actual;
    if (diff > rate / 50) refuse(std::to_string(rate) + " bits per second (runs at " + std::to_string(actual) + ")");

    if (!pseudoTerminal && (held.cflag & CSIZE) != (wanted.c_cflag & CSIZE)) {
        static constexpr const char* bits[] = {"4", "5", "6", "7", "8"};
        refuse(std::string(bits[static_cast<std::size_t>(asked.databits)]) + " data bits");
    }
    if ((held.cflag & CSTOPB) != (wanted.c_cflag & CSTOPB))
        refuse(asked.stopbits == sb2 ? "2 stop bits" : "1 stop bit");
    // Without PARENB the other parity flags mean nothing.
    const auto parityOf = [](tcflag_t cflag) {
        return (cflag & PARENB) ? cflag & (PARENB | PARODD | CMSPAR) : tcflag_t{0};
    };
    if (!pseudoTerminal && parityOf(held.cflag) != parityOf(wanted.c_cflag)) {
        static constexpr const char* names[] = {"no parity", "odd parity", "even parity", "mark parity",
                                                "space parity"};
        refuse(names[static_cast<std::size_t>(asked.parity)]);
    }

    check.withoutFlowControl = (wanted.c_cflag & CRTSCTS) != 0 && (held.cflag & CRTSCTS) == 0;
    return check;
}

} // namespace vacomm::detail
