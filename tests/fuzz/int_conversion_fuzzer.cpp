// SPDX-License-Identifier: MIT
// The integer conversion against a model of its rule, written apart from it:
// leading blanks; a sign and decimal digits within the signed 32-bit range,
// or '$' and hexadecimal digits that fit in 32 bits, taken as a bit pattern;
// nothing after. StrToInt gives the same value or names the text it refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/vcl/SysUtils.h"

namespace {

std::optional<std::int32_t> Model(std::string_view s) {
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    s.remove_prefix(first);

    if (s.front() == '$') {
        std::string_view digits = s.substr(1);
        if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return std::nullopt;
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.size() > 8) return std::nullopt;
        const unsigned long value = digits.empty() ? 0 : std::stoul(std::string(digits), nullptr, 16);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    const bool negative = s.front() == '-';
    if (s.front() == '-' || s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size()));
    if (s.size() > 10) return std::nullopt;
    const long long magnitude = s.empty() ? 0 : std::stoll(std::string(s));
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

[[noreturn]] void Mismatch(std::string_view text, const char* what) {
    std::fprintf(stderr, "%s for the text '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> want = Model(text);
    if (vcl::TryStrToInt(text) != want) Mismatch(text, "TryStrToInt differs from the model");
    try {
        const std::int32_t got = vcl::StrToInt(text);
        if (!want || got != *want) Mismatch(text, "StrToInt accepted or changed");
    } catch (const vcl::EConvertError& e) {
        if (want) Mismatch(text, "StrToInt refused");
        if (e.Text() != text) Mismatch(text, "StrToInt's error does not name the text");
    }
    return 0;
}
