// SPDX-License-Identifier: MIT
// The command line: settings and Start for an unattended start (a kiosk, a
// counter that boots into Quilbe). Pure: the window applies what it says
// through its own handlers, as the user's clicks would.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace shell {

enum class Parity { None, Even };

// What the command line asks for; what it leaves out stays as the window starts.
struct StartOptions {
    std::optional<std::int32_t> port{};     // 1 or 2
    std::optional<std::int32_t> baud{};     // 2400, 4800, 9600 or 19200
    std::optional<std::int32_t> dataBits{}; // 7 or 8
    std::optional<std::int32_t> stopBits{}; // 1 or 2
    std::optional<Parity> parity{};
    std::optional<std::int32_t> delayMs{}; // 0 to 500
    bool start = false;                    // press Start once the window shows
    bool minimized = false;                // start minimised

    bool operator==(const StartOptions&) const = default;
};

// Why a command line is refused: the option (or argument) and what was given.
struct Refusal {
    enum class Kind {
        Unknown,       // no such option, or an argument that is no option
        MissingValue,  // an option that needs a value came last
        BadValue,      // a value outside the option's list
        UnwantedValue, // a value given to an option that takes none
        Conflict,      // the same option twice with different values
    };
    Kind kind;
    std::string option;
    std::string value;

    bool operator==(const Refusal&) const = default;
};

struct CommandLine {
    enum class Action { Run, Help, Version, Ports, Refuse };
    Action action = Action::Run;
    StartOptions options;
    std::optional<Refusal> refusal{}; // with Refuse
};

// The arguments after the program's name, in the usual GNU forms:
// "--baud 9600" and "--baud=9600". The first refusal ends the parse; --help
// and --version win over everything after them, as they end the program.
CommandLine ParseCommandLine(std::span<const std::string> args);

// The accepted values of an option, as the user writes them ("2400, 4800,
// 9600, 19200", "0..500"); empty for an option that takes none or is unknown.
std::string AcceptedValues(const std::string& option);

// The exit status of a refused command line.
inline constexpr int kCommandLineRefused = 2;

} // namespace shell
