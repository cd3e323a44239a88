// SPDX-License-Identifier: MIT
#include "platform/vacomm/LineTermios.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/vacomm/RateTable.h"

namespace vacomm::detail {

namespace {

// One row per value of a setting, as the speeds have theirs (RateTable.h): its
// termios flags, none where termios has no way to say it, and its words.
struct Databits {
    TVaDatabits value;
    std::optional<tcflag_t> size;
    const char* words;
};
constexpr Databits kDatabits[] = {
    {db4, std::nullopt, "4 data bits"}, {db5, CS5, "5 data bits"}, {db6, CS6, "6 data bits"},
    {db7, CS7, "7 data bits"},          {db8, CS8, "8 data bits"},
};

struct Stopbits {
    TVaStopbits value;
    std::optional<tcflag_t> flags;
    const char* words;
};
constexpr Stopbits kStopbits[] = {
    {sb1, 0, "1 stop bit"},
    {sb15, std::nullopt, "1.5 stop bits"},
    {sb2, CSTOPB, "2 stop bits"},
};

struct Parity {
    TVaParity value;
    tcflag_t flags;
    const char* words;
};
constexpr Parity kParities[] = {
    {paNone, 0, "no parity"},
    {paOdd, PARENB | PARODD, "odd parity"},
    {paEven, PARENB, "even parity"},
    {paMark, PARENB | CMSPAR | PARODD, "mark parity"},
    {paSpace, PARENB | CMSPAR, "space parity"},
};

template <class Row, std::size_t N, class Value> const Row* find(const Row (&rows)[N], Value value) {
    for (const Row& row : rows)
        if (row.value == value) return &row;
    return nullptr;
}

std::string outsideTheList(const char* setting, int value) {
    return std::string(setting) + " value " + std::to_string(value);
}

} // namespace

std::string UnsupportedSetting(const LineSettings& settings) {
    if (!FindRate(settings.baudrate)) return outsideTheList("baud rate", settings.baudrate);
    const Databits* databits = find(kDatabits, settings.databits);
    if (!databits) return outsideTheList("data bits", settings.databits);
    if (!databits->size) return databits->words;
    const Stopbits* stopbits = find(kStopbits, settings.stopbits);
    if (!stopbits) return outsideTheList("stop bits", settings.stopbits);
    if (!stopbits->flags) return stopbits->words;
    if (!find(kParities, settings.parity)) return outsideTheList("parity", settings.parity);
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
    cflag |= *find(kDatabits, settings.databits)->size;
    cflag |= *find(kStopbits, settings.stopbits)->flags;
    cflag |= find(kParities, settings.parity)->flags;
    if (settings.flowControl == fcRtsCts) cflag |= CRTSCTS;

    const speed_t speed = FindRate(settings.baudrate)->speed;
    if (speed == kCustomSpeed) cflag |= tio.c_cflag & (CBAUD | CIBAUD);
    tio.c_cflag = cflag;
    if (speed != kCustomSpeed) cfsetspeed(&tio, speed);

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

    if (!pseudoTerminal && (held.cflag & CSIZE) != (wanted.c_cflag & CSIZE))
        refuse(find(kDatabits, asked.databits)->words);
    if ((held.cflag & CSTOPB) != (wanted.c_cflag & CSTOPB)) refuse(find(kStopbits, asked.stopbits)->words);
    // Without PARENB the other parity flags mean nothing.
    const auto parityOf = [](tcflag_t cflag) {
        return (cflag & PARENB) ? cflag & (PARENB | PARODD | CMSPAR) : tcflag_t{0};
    };
    if (!pseudoTerminal && parityOf(held.cflag) != parityOf(wanted.c_cflag))
        refuse(find(kParities, asked.parity)->words);

    check.withoutFlowControl = (wanted.c_cflag & CRTSCTS) != 0 && (held.cflag & CRTSCTS) == 0;
    return check;
}

} // namespace vacomm::detail
