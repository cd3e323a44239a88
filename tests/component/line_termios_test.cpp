// SPDX-License-Identifier: MIT
// The terminal settings the component asks for, and the check of what a device
// holds of them. A pseudo-terminal keeps CS8 and drops PARENB whatever it is
// told, so data bits and parity are checked here, on the request itself and on
// read-backs made up to look like a driver's.
#include <gtest/gtest.h>

#include "platform/vacomm/LineTermios.h"
#include "platform/vacomm/RateTable.h"

namespace {

using namespace vacomm;
using detail::MakeLineTermios;

// A terminal as a previous user might have left it: cooked, echoing,
// translating, stripping, checking parity, with software flow control.
termios cookedTermios() {
    // Zeroed first, so the flags and control characters set below are the only leftovers. Each
    // leftover is something the tests expect MakeLineTermios to clear, replace or deliberately
    // keep.
    termios tio{};
    tio.c_iflag = ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | IGNPAR | IXON | IXOFF | IXANY | BRKINT | IGNBRK |
                  IMAXBEL | IUTF8;
    tio.c_oflag = OPOST | ONLCR | OCRNL;
    tio.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
    // CS8 fills the whole CSIZE field, so a smaller size comes out right only if the old one is
    // cleared first: CS7 merely or-ed onto CS8 still reads as CS8. CLOCAL, HUPCL and CRTSCTS are
    // left out, so finding them later proves that MakeLineTermios set them.
    tio.c_cflag = CS8 | CREAD;
    // These three are nonzero so that the zeros expected after MakeLineTermios can't simply be
    // left from the start.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 5;
    tio.c_cc[VINTR] = 3;
    // Doubles as a marker: the custom rate tests expect to read B38400 back, which shows that the
    // speed was not touched.
    cfsetspeed(&tio, B38400);
    return tio;
}

// Every row starts from a fresh cooked terminal, so no bits carry over from the row before.
// Between them the rows cover 5 to 8 data bits, one and two stop bits and all five parities. Mark
// and space both use CMSPAR and differ only in PARODD, which is set for mark.
TEST(LineTermios, LineBitsFollowTheSettings) {
    struct Case {
        TVaDatabits databits;
        TVaStopbits stopbits;
        TVaParity parity;
        tcflag_t size;
        tcflag_t parityBits; // of PARENB | PARODD | CMSPAR
        bool twoStopBits;
    };
    const Case cases[] = {
        {db8, sb1, paNone, CS8, 0, false},
        {db7, sb1, paEven, CS7, PARENB, false},
        {db7, sb2, paOdd, CS7, PARENB | PARODD, true},
        {db6, sb1, paMark, CS6, PARENB | CMSPAR | PARODD, false},
        {db5, sb2, paSpace, CS5, PARENB | CMSPAR, true},
        {db8, sb2, paEven, CS8, PARENB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "databits " << c.databits << " stopbits " << c.stopbits << " parity "
                                        << c.parity);
        const LineSettings settings{br9600, c.databits, c.stopbits, c.parity, fcRtsCts};
        // Stops the test here because the flags below mean something only for settings that
        // termios can express; an empty string means nothing is refused.
        ASSERT_EQ(detail::UnsupportedSetting(settings), "");
        termios tio = cookedTermios();
        MakeLineTermios(tio, settings);
        // The size is a multi-bit field, so it is masked and compared whole. Testing for the CS7
        // bits alone would also pass with CS8, and CS5 has no bits to test for.
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
        // All three parity flags are compared together, so a stray one fails too, such as PARODD
        // left on with even parity.
        EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
        // Comparing with the full set demands all four flags at once, whatever the row's size,
        // parity or stop bits.
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL | CRTSCTS), CREAD | CLOCAL | HUPCL | CRTSCTS);
    }
}

TEST(LineTermios, InputIsRawAndEightBitCleanWhateverWasThereBefore) {
    termios tio = cookedTermios();
    MakeLineTermios(tio, LineSettings{br9600, db7, sb1, paEven, fcRtsCts});
    // With parity on, still no checking, marking or stripping: bytes come as
    // they are received.
    EXPECT_EQ(tio.c_iflag, 0u);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // With canonical mode off, VMIN and VTIME both 0 make a read return at once with whatever has
    // arrived, even if that is nothing.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(tio.c_cc[VINTR], 0);
}

TEST(LineTermios, FlowControlNoneLeavesRtsCtsOff) {
    termios tio = cookedTermios();
    // The cooked terminal lacks this flag, so it is put on first; otherwise the check would pass
    // even if fcNone never cleared it.
    tio.c_cflag |= CRTSCTS;
    MakeLineTermios(tio, LineSettings{br9600, db8, sb1, paNone, fcNone});
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
}

TEST(LineTermios, SpeedsWithAConstantAreSetCustomOnesKeepTheDevicesUntilSetApart) {
    const std::pair<TVaBaudrate, speed_t> standard[] = {
        {br110, B110},   {br300, B300},     {br600, B600},     {br1200, B1200},   {br2400, B2400},    {br4800, B4800},
        {br9600, B9600}, {br19200, B19200}, {br38400, B38400}, {br57600, B57600}, {br115200, B115200}};
    for (const auto& [rate, speed] : standard) {
        SCOPED_TRACE(BaudrateValue(rate));
        EXPECT_EQ(detail::FindRate(rate)->speed, speed);
        termios tio = cookedTermios();
        MakeLineTermios(tio, LineSettings{rate, db8, sb1, paNone, fcRtsCts});
        EXPECT_EQ(cfgetospeed(&tio), speed);
        EXPECT_EQ(cfgetispeed(&tio), speed);
    }
    // These rates have no termios constant, so their rows carry kCustomSpeed, and MakeLineTermios
    // must leave the speed field at what it found.
    for (const TVaBaudrate rate : {br14400, br56000, br128000, br256000}) {
        SCOPED_TRACE(BaudrateValue(rate));
        EXPECT_EQ(detail::FindRate(rate)->speed, detail::kCustomSpeed);
        termios tio = cookedTermios();
        MakeLineTermios(tio, LineSettings{rate, db8, sb1, paNone, fcRtsCts});
        EXPECT_EQ(cfgetospeed(&tio), B38400) << "never B0, which would hang the line up";
    }
}

TEST(LineTermios, BaudrateValuesAreTheRatesTheirNamesSay) {
    // The expected rates are written out here rather than taken from the rate table, so a wrong
    // number in a row can't confirm itself.
    const std::pair<TVaBaudrate, std::uint32_t> rates[] = {
        {br110, 110},     {br300, 300},     {br600, 600},       {br1200, 1200},     {br2400, 2400},
        {br4800, 4800},   {br9600, 9600},   {br14400, 14400},   {br19200, 19200},   {br38400, 38400},
        {br56000, 56000}, {br57600, 57600}, {br115200, 115200}, {br128000, 128000}, {br256000, 256000}};
    for (const auto& [rate, value] : rates) EXPECT_EQ(BaudrateValue(rate), value);
}

// Every row is found by its value and, for a termios constant, by that
// constant: the read-back without termios2 goes by the latter, so a row it
// could not find would fail every open at that speed there.
TEST(LineTermios, EveryRowOfTheRateTableIsFoundAndPutOnTheTermios) {
    // Walks the table itself, so a row added later is checked without a change here. The reference
    // matters: the lookups below are compared by address, and a copy of the row would never match.
    for (const detail::Rate& row : detail::kRates) {
        SCOPED_TRACE(row.bitsPerSecond);
        // Comparing addresses also catches duplicates: if two rows had the same value, the lookup
        // would return one of them and the other would fail.
        EXPECT_EQ(detail::FindRate(row.value), &row);
        EXPECT_EQ(BaudrateValue(row.value), row.bitsPerSecond);
        const LineSettings settings{row.value, db8, sb1, paNone, fcRtsCts};
        EXPECT_EQ(detail::UnsupportedSetting(settings), "");
        termios tio = cookedTermios();
        MakeLineTermios(tio, settings);
        if (row.speed == detail::kCustomSpeed) {
            EXPECT_EQ(cfgetospeed(&tio), B38400) << "left for termios2";
        } else {
            EXPECT_EQ(detail::FindStandardRate(row.speed), &row);
            EXPECT_EQ(cfgetospeed(&tio), row.speed);
        }
    }
    // Several rows share the custom marker, so a lookup by it could only pick one of them
    // arbitrarily; it has to find nothing.
    EXPECT_EQ(detail::FindStandardRate(detail::kCustomSpeed), nullptr);
    EXPECT_EQ(detail::FindStandardRate(B230400), nullptr) << "a constant no row uses";
}

TEST(LineSettings, TheDefaultsAreTheComponentsDefaults) {
    const LineSettings settings;
    EXPECT_EQ(settings.baudrate, br9600);
    EXPECT_EQ(settings.databits, db8);
    EXPECT_EQ(settings.stopbits, sb1);
    EXPECT_EQ(settings.parity, paNone);
    EXPECT_EQ(settings.flowControl, fcRtsCts);
    EXPECT_TRUE(settings.dtrEnable);
    EXPECT_TRUE(settings.rtsEnable);
    EXPECT_EQ(kReadBufSize, 4096);
    EXPECT_EQ(kWriteBufSize, 2048);
}

TEST(LineTermios, SettingsTermiosCannotExpressAreNamed) {
    // Each refused row has a single bad field, so the expected text does not depend on the order
    // of the checks. The supported row pairs a custom rate with 5 data bits and space parity,
    // showing that unusual settings still pass. A cast value of 7 is reported as "data bits value
    // 7", because the enumerator's number is not the count of bits.
    const std::pair<LineSettings, const char*> cases[] = {
        {{br9600, db4, sb1, paNone, fcRtsCts}, "4 data bits"},
        {{br9600, db8, sb15, paNone, fcRtsCts}, "1.5 stop bits"},
        {{br256000, db5, sb2, paSpace, fcNone}, ""},
        // Values outside the lists (a cast gone wrong) are refused, not guessed.
        {{static_cast<TVaBaudrate>(15), db8, sb1, paNone, fcRtsCts}, "baud rate value 15"},
        {{br9600, static_cast<TVaDatabits>(7), sb1, paNone, fcRtsCts}, "data bits value 7"},
        {{br9600, db8, static_cast<TVaStopbits>(3), paNone, fcRtsCts}, "stop bits value 3"},
        {{br9600, db8, sb1, static_cast<TVaParity>(7), fcRtsCts}, "parity value 7"},
    };
    for (const auto& [settings, named] : cases) EXPECT_EQ(detail::UnsupportedSetting(settings), named);
}

TEST(LineTermios, EveryLineSettingADeviceDoesNotHoldIsNamedFlowControlOnlyNoted) {
    struct Case {
        const char* what;
        LineSettings asked;
        // In bits per second, not a termios constant. A deviation of up to about 2 % passes:
        // 117000 for 115200 is 1800 off, or 1.6 %, while 250000 for 256000 is 6000 off, or 2.3 %,
        // and is refused.
        std::uint32_t heldRate;
        tcflag_t dropped; // flags of the request the device did not keep
        tcflag_t added;   // flags it reports on top
        // Excuses differences in data bits and parity only; stop bits and speed are still
        // compared.
        bool pseudoTerminal;
        // Empty when the device is accepted. Otherwise it names one setting as it was asked for,
        // and data bits come first when parity and stop bits differ as well.
        const char* refused;
        // True only if RTS/CTS was asked for and CRTSCTS is missing from the read-back. It is
        // independent of the refusal, so both can be reported together, and it never causes one.
        bool withoutFlowControl;
    };
    const Case cases[] = {
        {"all held", {br9600, db8, sb1, paNone, fcRtsCts}, 9600, 0, 0, false, "", false},
        {"7 bits with parity, all held", {br2400, db7, sb2, paEven, fcRtsCts}, 2400, 0, 0, false, "", false},
        {"7 bits kept as 8", {br9600, db7, sb1, paNone, fcRtsCts}, 9600, CS7, CS8, false, "7 data bits", false},
        {"5 bits kept as 8", {br9600, db5, sb1, paNone, fcRtsCts}, 9600, 0, CS8, false, "5 data bits", false},
        {"even parity dropped", {br9600, db8, sb1, paEven, fcRtsCts}, 9600, PARENB, 0, false, "even parity", false},
        {"odd parity kept as even", {br9600, db7, sb1, paOdd, fcRtsCts}, 9600, PARODD, 0, false, "odd parity", false},
        {"mark parity kept as odd", {br9600, db8, sb1, paMark, fcRtsCts}, 9600, CMSPAR, 0, false, "mark parity", false},
        {"parity where none was asked",
         {br9600, db8, sb1, paNone, fcRtsCts},
         9600,
         0,
         PARENB,
         false,
         "no parity",
         false},
        {"odd flag without parity means nothing",
         {br9600, db8, sb1, paNone, fcRtsCts},
         9600,
         0,
         PARODD,
         false,
         "",
         false},
        // What every pseudo-terminal does: CS8 and no parity, whatever it is told.
        {"pseudo-terminal, 7 bits and parity",
         {br9600, db7, sb1, paEven, fcRtsCts},
         9600,
         CS7 | PARENB,
         CS8,
         true,
         "",
         false},
        {"pseudo-terminal, stop bits still count",
         {br9600, db7, sb2, paOdd, fcRtsCts},
         9600,
         CS7 | PARENB | PARODD | CSTOPB,
         CS8,
         true,
         "2 stop bits",
         false},
        {"pseudo-terminal, speed still counts",
         {br19200, db8, sb1, paNone, fcRtsCts},
         9600,
         0,
         0,
         true,
         "19200 bits per second (runs at 9600)",
         false},
        {"2 stop bits dropped", {br9600, db8, sb2, paNone, fcRtsCts}, 9600, CSTOPB, 0, false, "2 stop bits", false},
        {"1 stop bit kept as 2", {br9600, db8, sb1, paNone, fcRtsCts}, 9600, 0, CSTOPB, false, "1 stop bit", false},
        {"slower rate",
         {br115200, db8, sb1, paNone, fcRtsCts},
         57600,
         0,
         0,
         false,
         "115200 bits per second (runs at 57600)",
         false},
        {"rate within 2 %", {br115200, db8, sb1, paNone, fcRtsCts}, 117000, 0, 0, false, "", false},
        {"custom rate just over 2 % off",
         {br256000, db8, sb1, paNone, fcRtsCts},
         250000,
         0,
         0,
         false,
         "256000 bits per second (runs at 250000)",
         false},
        {"no rate at all",
         {br110, db8, sb1, paNone, fcRtsCts},
         0,
         0,
         0,
         false,
         "110 bits per second (runs at 0)",
         false},
        {"the first refusal is named",
         {br9600, db7, sb2, paEven, fcRtsCts},
         9600,
         CS7 | CSTOPB | PARENB,
         CS8,
         false,
         "7 data bits",
         false},
        {"no RTS/CTS lines", {br9600, db7, sb1, paEven, fcRtsCts}, 9600, CRTSCTS, 0, false, "", true},
        {"no RTS/CTS lines and a refusal",
         {br9600, db8, sb2, paNone, fcRtsCts},
         9600,
         CRTSCTS | CSTOPB,
         0,
         false,
         "2 stop bits",
         true},
        {"no flow control asked", {br9600, db8, sb1, paNone, fcNone}, 9600, 0, 0, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        termios asked = cookedTermios();
        // The read-back is derived from the real request, so flags that a row doesn't mention are
        // held exactly as asked.
        MakeLineTermios(asked, c.asked);
        // Dropped flags go before added ones, because sizes share bits. For 7 bits kept as 8, CS7
        // is removed and CS8 put in its place; in the reverse order, removing CS7 would damage the
        // new CS8. CS5 is zero, so the 5-bit row has nothing to drop.
        const detail::HeldSettings held{c.heldRate, (asked.c_cflag & ~c.dropped) | c.added};
        const detail::SettingsCheck check = detail::CheckHeldSettings(c.asked, held, c.pseudoTerminal);
        EXPECT_EQ(check.refused, c.refused);
        EXPECT_EQ(check.withoutFlowControl, c.withoutFlowControl);
    }
}

} // namespace
