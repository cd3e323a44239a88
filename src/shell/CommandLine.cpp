// SPDX-License-Identifier: MIT
#include "shell/CommandLine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace shell {
namespace {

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

constexpr std::int32_t kMaxDelay = 500;

template <std::size_t N> std::optional<std::int32_t> pick(const std::array<Choice, N>& list, std::string_view text) {
    for (const Choice& c : list)
        if (c.text == text) return c.value;
    return std::nullopt;
}

// Plain decimal digits only: a delay is a count of milliseconds.
std::optional<std::int32_t> delayOf(std::string_view text) {
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > kMaxDelay) return std::nullopt;
    return value;
}

template <std::size_t N> std::string join(const std::array<Choice, N>& list) {
    std::string out;
    for (const Choice& c : list) out += (out.empty() ? "" : ", ") + std::string(c.text);
    return out;
}

bool takesValue(std::string_view option) {
    return option == "--port" || option == "--baud" || option == "--bits" || option == "--stop" ||
           option == "--parity" || option == "--delay";
}

bool isFlag(std::string_view option) {
    return option == "--start" || option == "--minimized" || option == "--help" || option == "-h" ||
           option == "--version";
}

// Stores `value` for `option`; a second, different value is a conflict.
template <class T> bool store(std::optional<T>& slot, T value) {
    if (slot && *slot != value) return false;
    slot = value;
    return true;
}

} // namespace

std::string AcceptedValues(const std::string& option) {
    if (option == "--port") return join(kPorts);
    if (option == "--baud") return join(kBauds);
    if (option == "--bits") return join(kDataBits);
    if (option == "--stop") return join(kStopBits);
    if (option == "--parity") return join(kParities);
    if (option == "--delay") return "0.." + std::to_string(kMaxDelay);
    return {};
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
    CommandLine out;
    const auto refuse = [&out](Refusal::Kind kind, std::string option, std::string value = {}) {
        out.action = CommandLine::Action::Refuse;
        out.refusal = Refusal{kind, std::move(option), std::move(value)};
        return out;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string option = arg;
        std::optional<std::string> value;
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
            (option == "--start" ? out.options.start : out.options.minimized) = true;
            continue;
        }
        if (!takesValue(option)) return refuse(Refusal::Kind::Unknown, arg);
        if (!value) {
            if (i + 1 == args.size()) return refuse(Refusal::Kind::MissingValue, option);
            value = args[++i];
        }
        StartOptions& o = out.options;
        std::optional<std::int32_t> v;
        bool stored = false;
        if (option == "--port") {
            v = pick(kPorts, *value);
            stored = v && store(o.port, *v);
        } else if (option == "--baud") {
            v = pick(kBauds, *value);
            stored = v && store(o.baud, *v);
        } else if (option == "--bits") {
            v = pick(kDataBits, *value);
            stored = v && store(o.dataBits, *v);
        } else if (option == "--stop") {
            v = pick(kStopBits, *value);
            stored = v && store(o.stopBits, *v);
        } else if (option == "--parity") {
            v = pick(kParities, *value);
            stored = v && store(o.parity, static_cast<Parity>(*v));
        } else {
            v = delayOf(*value);
            stored = v && store(o.delayMs, *v);
        }
        if (!v) return refuse(Refusal::Kind::BadValue, option, *value);
        if (!stored) return refuse(Refusal::Kind::Conflict, option, *value);
    }
    return out;
}

} // namespace shell
