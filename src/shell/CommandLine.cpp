// SPDX-License-Identifier: MIT
#include "shell/CommandLine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <string>
#include <string_view>

namespace shell {
namespace {

// Turns the program's arguments into a CommandLine value without touching the window or the port.
// ParseCommandLine splits each argument, sorts flags from options that take a value, and looks the
// latter up in kValueOptions. The entry found there checks the value and stores it in
// StartOptions. The first failure ends the parse with a Refusal. AcceptedValues reads the same
// tables, so the values named in a message match those the parser takes.
struct Choice {
    std::string_view text;
    std::int32_t value;
};

constexpr std::array kPorts{Choice{"1", 1}, Choice{"2", 2}};
constexpr std::array kBauds{Choice{"2400", 2400}, Choice{"4800", 4800}, Choice{"9600", 9600}, Choice{"19200", 19200}};
constexpr std::array kDataBits{Choice{"7", 7}, Choice{"8", 8}};
constexpr std::array kStopBits{Choice{"1", 1}, Choice{"2", 2}};
constexpr std::array kParities{Choice{"none", static_cast<std::int32_t>(Parity::None)},
                               Choice{"even", static_cast<std::int32_t>(Parity::Even)}};

// Must not exceed serial::kMaxDelayMs: ApplyStartOptions sends the delay through Edit2Exit, where
// a larger number would turn into "0" without a message.
constexpr std::int32_t kMaxDelay = 500;

// Every number is plain decimal digits, leading zeros allowed ("09600" is
// 9600, "007" is 7): no sign, blank or other base.
std::optional<std::int32_t> decimalOf(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Zeros go before the length check, so "0000009600" still passes. For "000" the search finds
    // nothing and the minimum, 2, keeps one "0" as the number.
    text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
    // Nine digits stay below the 32-bit limit; anything longer is far out of every list.
    if (text.size() > 9) return std::nullopt;
    std::int32_t value = 0;
    // The result needs no check: one to nine digits remain, 999999999 at most.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::optional<std::int32_t> delayOf(std::string_view text) {
    const std::optional<std::int32_t> value = decimalOf(text);
    if (!value || *value > kMaxDelay) return std::nullopt;
    return value;
}

// Stores `value`; a second, different value is a conflict.
template <class T> bool store(std::optional<T>& slot, T value) {
    // Values are compared, not their spelling: "--baud 9600 --baud=09600" is accepted, while a
    // following "--baud 4800" is a conflict and leaves 9600 stored.
    if (slot && *slot != value) return false;
    slot = value;
    return true;
}

// An option that takes a value: its list (none: the delay's range) and where
// it goes; false from `put` for a second, different value.
struct ValueOption {
    std::string_view name;
    std::span<const Choice> choices;
    // A plain function pointer, so the lambdas in the table can capture nothing.
    bool (*put)(StartOptions&, std::int32_t);

    std::optional<std::int32_t> parse(std::string_view text) const {
        if (choices.empty()) return delayOf(text);
        const std::optional<std::int32_t> number = decimalOf(text);
        // Numbers match by value, so "09600" finds "9600"; words must match exactly. A number
        // never matches a word: "--parity 0" is refused although None is stored as 0.
        for (const Choice& c : choices)
            if (number ? decimalOf(c.text) == number : c.text == text) return c.value;
        return std::nullopt;
    }
};

// An empty list marks an option as a delay, so an option with fixed values needs a list that is
// not empty.
constexpr std::array kValueOptions{
    ValueOption{"--port", kPorts, [](StartOptions& o, std::int32_t v) { return store(o.port, v); }},
    ValueOption{"--baud", kBauds, [](StartOptions& o, std::int32_t v) { return store(o.baud, v); }},
    ValueOption{"--bits", kDataBits, [](StartOptions& o, std::int32_t v) { return store(o.dataBits, v); }},
    ValueOption{"--stop", kStopBits, [](StartOptions& o, std::int32_t v) { return store(o.stopBits, v); }},
    ValueOption{"--parity", kParities,
                [](StartOptions& o, std::int32_t v) { return store(o.parity, static_cast<Parity>(v)); }},
    ValueOption{"--delay", {}, [](StartOptions& o, std::int32_t v) { return store(o.delayMs, v); }},
};

const ValueOption* valueOption(std::string_view name) {
    for (const ValueOption& o : kValueOptions)
        if (o.name == name) return &o;
    return nullptr;
}

// A new flag also needs its own branch in ParseCommandLine: whatever gets past the branches there
// and is not "--start" sets minimized.
bool isFlag(std::string_view option) {
    return option == "--start" || option == "--minimized" || option == "--help" || option == "-h" ||
           option == "--version" || option == "--ports";
}

} // namespace

std::string AcceptedValues(const std::string& option) {
    const ValueOption* o = valueOption(option);
    if (!o) return {};
    if (o->choices.empty()) return "0.." + std::to_string(kMaxDelay);
    std::string out;
    for (const Choice& c : o->choices) out += (out.empty() ? "" : ", ") + std::string(c.text);
    return out;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
    CommandLine out;
    // Returns a copy of the result so far, so options read before the refusal remain in it.
    const auto refuse = [&out](Refusal::Kind kind, std::string option, std::string value = {}) {
        out.action = CommandLine::Action::Refuse;
        out.refusal = Refusal{kind, std::move(option), std::move(value)};
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string option = arg;
        std::optional<std::string> value;
        // Only the first "=" splits: "--port=a=b" has the value "a=b". "--port=" has an empty
        // value, which is a bad value and not a missing one. "-h=x" is not split and ends as
        // unknown.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            option = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (isFlag(option)) {
            if (value) return refuse(Refusal::Kind::UnwantedValue, option, *value);
            if (option == "--help" || option == "-h") {
                out.action = CommandLine::Action::Help;
                return out;
            }
            if (option == "--version") {
                out.action = CommandLine::Action::Version;
                return out;
            }
            if (option == "--ports") {
                out.action = CommandLine::Action::Ports;
                return out;
            }
            (option == "--start" ? out.options.start : out.options.minimized) = true;
            continue;
        }
        const ValueOption* o = valueOption(option);
        // Reports the whole argument, "=" part included, as the user typed it.
        if (!o) return refuse(Refusal::Kind::Unknown, arg);
        if (!value) {
            if (i + 1 == args.size()) return refuse(Refusal::Kind::MissingValue, option);
            // The next argument is taken whatever it looks like: "--port --start" is refused with
            // "--start" as a bad value for "--port".
            value = args[++i];
        }
        const std::optional<std::int32_t> v = o->parse(*value);
        if (!v) return refuse(Refusal::Kind::BadValue, option, *value);
        if (!o->put(out.options, *v)) return refuse(Refusal::Kind::Conflict, option, *value);
    }
    return out;
}

} // namespace shell
