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

} // namespace vacomm::detail
