// SPDX-License-Identifier: MIT
// The command line of an unattended start, by tables: what each accepted form
// asks for, and each refusal with the one line the user reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/CommandLine.h"
#include "shell/Messages.h"

namespace {

using shell::CommandLine;
using shell::ParseCommandLine;
using shell::Refusal;
using shell::StartOptions;

// One row of the accepted table: the arguments and the whole set of options they must produce. The
// options are compared as a unit, so a row also fails when parsing touches an option that its
// arguments never mention.
struct Accepted {
    std::vector<std::string> args;
    StartOptions expected;
};

// Starts from default options and lets the row change only what its arguments ask for, so the
// defaults are never spelled out in the table. The parameter is a plain function pointer, which
// means a row's lambda cannot capture anything.
StartOptions With(void (*set)(StartOptions&)) {
    StartOptions o;
    set(o);
    return o;
}

// Covers both spellings, a value as the next argument and a value after an equals sign, alone and
// mixed on one line. The first row has no arguments at all and must still run, with untouched
// defaults.
TEST(CommandLine, AcceptedForms) {
    const Accepted cases[] = {
        {{}, {}},
        {{"--port", "2"}, With([](StartOptions& o) { o.port = 2; })},
        {{"--port=1"}, With([](StartOptions& o) { o.port = 1; })},
        {{"--baud", "19200", "--bits=7", "--stop", "2", "--parity", "even"}, With([](StartOptions& o) {
             o.baud = 19200;
             o.dataBits = 7;
             o.stopBits = 2;
             o.parity = shell::Parity::Even;
         })},
        {{"--baud=2400", "--parity=none"}, With([](StartOptions& o) {
             o.baud = 2400;
             o.parity = shell::Parity::None;
         })},
        {{"--delay", "0"}, With([](StartOptions& o) { o.delayMs = 0; })},
        {{"--delay=500"}, With([](StartOptions& o) { o.delayMs = 500; })},
        // One rule for every number: decimal digits, leading zeros allowed.
        {{"--delay", "007"}, With([](StartOptions& o) { o.delayMs = 7; })},
        {{"--delay=0000"}, With([](StartOptions& o) { o.delayMs = 0; })},
        {{"--baud", "09600", "--port=01", "--bits", "008", "--stop", "02"}, With([](StartOptions& o) {
             // Leading zeros do not switch to octal: 008 must give 8, although 8 is no octal
             // digit.
             o.baud = 9600;
             o.port = 1;
             o.dataBits = 8;
             o.stopBits = 2;
         })},
        {{"--baud", "0000000000000002400"}, With([](StartOptions& o) { o.baud = 2400; })},
        {{"--baud", "9600", "--baud=09600"}, With([](StartOptions& o) { o.baud = 9600; })},
        {{"--start", "--minimized"}, With([](StartOptions& o) { o.start = o.minimized = true; })},
        {{"--baud", "9600", "--baud=9600", "--start", "--start"}, With([](StartOptions& o) {
             // Repeating an option is fine as long as the value stays the same. A second,
             // different value is a conflict, which the refusal table below checks.
             o.baud = 9600;
             o.start = true;
         })},
    };
    for (const Accepted& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        // The joined arguments label a failure, since the rows have no names of their own.
        std::string name;
        for (const std::string& a : c.args) name += a + ' ';
        EXPECT_EQ(line.action, CommandLine::Action::Run) << name;
        EXPECT_EQ(line.options, c.expected) << name;
    }
}

// Arguments are taken from left to right, and the first one that settles the action ends the
// parse. Whatever follows is not judged.
TEST(CommandLine, HelpAndVersionEndTheParse) {
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"--help"}).action, CommandLine::Action::Help);
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"-h"}).action, CommandLine::Action::Help);
    // The valid --port 1 lets the parse go on, --version ends it, and the unknown --frob behind it
    // is no longer refused.
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"--port", "1", "--version", "--frob"}).action,
              CommandLine::Action::Version);
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"--frob", "--help"}).action, CommandLine::Action::Refuse)
        << "what comes first decides";
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"--baud", "2400", "--ports", "--frob"}).action,
              CommandLine::Action::Ports);
    // The refusal is optional, and comparing it with a plain value is simply false when it is
    // empty, so no check is needed first. The parentheses keep the macro from splitting its
    // arguments at the commas inside the braces.
    EXPECT_EQ(ParseCommandLine(std::vector<std::string>{"--ports=1"}).refusal,
              (Refusal{Refusal::Kind::UnwantedValue, "--ports", "1"}));
}

// One row of the refusal table, holding the refusal both as data and as the finished line.
// Checking the two separately shows whether the parser or the wording went wrong.
struct Refused {
    std::vector<std::string> args;
    Refusal refusal;
    const char* text;
};

TEST(CommandLine, RefusalsNameTheOptionAndTheValuesItTakes) {
    using Kind = Refusal::Kind;
    // Some numbers are picked to catch a careless conversion. 4294967297 is 2^32 + 1 and would
    // become the valid port 1 if cut to 32 bits; 0501 would be 321, within range, if read as
    // octal. An equals sign with nothing after it gives an empty bad value, while an option at the
    // end of the line has a missing value. A conflict reports the later of the two values.
    const Refused cases[] = {
        {{"--frob"},
         {Kind::Unknown, "--frob", ""},
         "quilbe: unbekannte Option oder unerwartetes Argument \"--frob\" (quilbe --help zeigt alle Optionen)"},
        {{"COM1"},
         {Kind::Unknown, "COM1", ""},
         "quilbe: unbekannte Option oder unerwartetes Argument \"COM1\" (quilbe --help zeigt alle Optionen)"},
        {{"-platform", "xcb"},
         {Kind::Unknown, "-platform", ""},
         "quilbe: unbekannte Option oder unerwartetes Argument \"-platform\" (quilbe --help zeigt alle Optionen)"},
        {{"--baud"}, {Kind::MissingValue, "--baud", ""}, "quilbe: --baud braucht einen Wert: 2400, 4800, 9600, 19200"},
        {{"--baud", "1200"},
         {Kind::BadValue, "--baud", "1200"},
         "quilbe: --baud \"1200\" geht nicht; möglich ist 2400, 4800, 9600, 19200"},
        {{"--port=3"}, {Kind::BadValue, "--port", "3"}, "quilbe: --port \"3\" geht nicht; möglich ist 1, 2"},
        {{"--bits", "5"}, {Kind::BadValue, "--bits", "5"}, "quilbe: --bits \"5\" geht nicht; möglich ist 7, 8"},
        {{"--stop=1.5"}, {Kind::BadValue, "--stop", "1.5"}, "quilbe: --stop \"1.5\" geht nicht; möglich ist 1, 2"},
        {{"--parity", "odd"},
         {Kind::BadValue, "--parity", "odd"},
         "quilbe: --parity \"odd\" geht nicht; möglich ist none, even"},
        {{"--parity", "EVEN"},
         {Kind::BadValue, "--parity", "EVEN"},
         "quilbe: --parity \"EVEN\" geht nicht; möglich ist none, even"},
        {{"--delay", "501"},
         {Kind::BadValue, "--delay", "501"},
         "quilbe: --delay \"501\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--delay=-1"},
         {Kind::BadValue, "--delay", "-1"},
         "quilbe: --delay \"-1\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--delay", "$1F4"},
         {Kind::BadValue, "--delay", "$1F4"},
         "quilbe: --delay \"$1F4\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--delay", " 5"},
         {Kind::BadValue, "--delay", " 5"},
         "quilbe: --delay \" 5\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--delay="},
         {Kind::BadValue, "--delay", ""},
         "quilbe: --delay \"\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--baud", "+9600"},
         {Kind::BadValue, "--baud", "+9600"},
         "quilbe: --baud \"+9600\" geht nicht; möglich ist 2400, 4800, 9600, 19200"},
        {{"--baud", "9600 "},
         {Kind::BadValue, "--baud", "9600 "},
         "quilbe: --baud \"9600 \" geht nicht; möglich ist 2400, 4800, 9600, 19200"},
        {{"--port", "4294967297"},
         {Kind::BadValue, "--port", "4294967297"},
         "quilbe: --port \"4294967297\" geht nicht; möglich ist 1, 2"},
        {{"--delay", "0501"},
         {Kind::BadValue, "--delay", "0501"},
         "quilbe: --delay \"0501\" geht nicht; möglich ist eine ganze Zahl von 0 bis 500"},
        {{"--start=yes"}, {Kind::UnwantedValue, "--start", "yes"}, "quilbe: --start nimmt keinen Wert (\"yes\")"},
        {{"--baud", "9600", "--baud=19200"},
         {Kind::Conflict, "--baud", "19200"},
         "quilbe: --baud ist mehrmals mit verschiedenen Werten angegeben (zuletzt \"19200\"); möglich ist einer "
         "von 2400, 4800, 9600, 19200"},
    };
    for (const Refused& c : cases) {
        const CommandLine line = ParseCommandLine(c.args);
        std::string name;
        for (const std::string& a : c.args) name += a + ' ';
        // These two checks must be fatal, because the lines after them dereference the refusal. A
        // failure here therefore also ends the remaining rows.
        ASSERT_EQ(line.action, CommandLine::Action::Refuse) << name;
        ASSERT_TRUE(line.refusal) << name;
        EXPECT_EQ(*line.refusal, c.refusal) << name;
        EXPECT_EQ(shell::CommandLineRefusalText(*line.refusal), c.text) << name;
    }
}

// What the user typed is echoed, but nothing in it reaches the terminal as a
// control: escape sequences, line ends and bytes that are no UTF-8 come out
// escaped, and a flood is cut.
TEST(CommandLine, RefusedArgumentsAreEchoedPrintableAndCut) {
    const struct {
        // The row with a NUL passes its length of 8 explicitly; built from the literal alone, the
        // string would end after "nul".
        std::string given;
        // A typed backslash comes out doubled, so it cannot be mistaken for the start of an
        // escape.
        std::string shown;
    } cases[] = {
        {"plain", "plain"},
        {"Größe", "Größe"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"back\\slash", "back\\\\slash"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b", "c1\\u009b"},               // CSI as a UTF-8 character
        {"bad\xff\xc3", "bad\\xff\\xc3"},          // no UTF-8, and a cut sequence
        {"over\xc0\xaf", "over\\xc0\\xaf"},        // an overlong '/'
        {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"}, // a surrogate
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(100'000, 'x'), std::string(64, 'x') + "…"},
        {std::string(70, '\n'),
         [] {
             // The limit counts characters as typed, not as shown: of 70 line ends 64 remain,
             // which print as 128 characters before the ellipsis.
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\\n";
             return s + "…";
         }()},
    };
    for (const auto& c : cases) {
        // None of the strings is a valid rate, so each comes back as the refused value of --baud.
        const CommandLine line = ParseCommandLine(std::vector<std::string>{"--baud", c.given});
        ASSERT_TRUE(line.refusal);
        EXPECT_EQ(shell::CommandLineRefusalText(*line.refusal),
                  "quilbe: --baud \"" + c.shown + "\" geht nicht; möglich ist 2400, 4800, 9600, 19200")
            << c.shown;
    }
    // An unknown option takes another path: here the option's own name is echoed, and it needs the
    // same escaping and cutting.
    const CommandLine unknown = ParseCommandLine(std::vector<std::string>{"--\x1b[31mred\n" + std::string(500, 'y')});
    ASSERT_TRUE(unknown.refusal);
    const std::string text = shell::CommandLineRefusalText(*unknown.refusal);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The 500 letters alone would break this bound if the name were not cut.
    EXPECT_LT(text.size(), 200U);
}

} // namespace

// --ports: one line per number; the adapter's names come from the device
// itself and are shown escaped.
TEST(CommandLine, PortsListBothNumbersWithWhatTheSystemNames) {
    const struct {
        // The number and the device come first, then three descriptive names. Empty names vanish
        // together with their commas, and the parentheses go too when all three are empty. Without
        // a device the line says that there is none.
        shell::PortListing com1;
        std::string line;
    } cases[] = {
        {{1, "/dev/ttyUSB0", "FTDI", "FT232R USB UART", "A50285BI"},
         "COM 1: /dev/ttyUSB0 (FTDI, FT232R USB UART, Seriennummer A50285BI)\n"},
        {{1, "/dev/ttyACM0", "", "", ""}, "COM 1: /dev/ttyACM0\n"},
        {{1, "/dev/ttyACM0", "", "", "123"}, "COM 1: /dev/ttyACM0 (Seriennummer 123)\n"},
        {{1, "/dev/ttyUSB0", "Evil\x1b[2J", "x\ny", ""}, "COM 1: /dev/ttyUSB0 (Evil\\x1b[2J, x\\ny)\n"},
        {{1, "", "", "", ""}, "COM 1: kein Gerät\n"},
    };
    for (const auto& c : cases) {
        // The second port never has a device, so its line is constant and only the first varies.
        EXPECT_EQ(shell::PortsText(c.com1, {2, "", "", "", ""}), c.line + "COM 2: kein Gerät\n") << c.line;
    }
}
