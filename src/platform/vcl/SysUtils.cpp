// SPDX-License-Identifier: MIT
#include "platform/vcl/SysUtils.h"

namespace vcl {

namespace {

// Both letter cases are accepted; -1 marks any other character, and TryStrToInt then refuses the
// whole text.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::int32_t> TryStrToInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    // Empty or all-blank text ends here, so text[i] below is in range.
    if (i == text.size()) return std::nullopt;

    if (text[i] == '$') {
        ++i;
        if (i == text.size()) return std::nullopt;
        std::uint64_t value = 0;
        for (; i < text.size(); ++i) {
            const int d = hexDigit(text[i]);
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<std::uint64_t>(d);
            // Checked after each digit, so the 64-bit value cannot overflow however long the text
            // is. Leading zeros cost nothing; "$100000000" is refused.
            if (value > 0xFFFF'FFFFu) return std::nullopt;
        }
        // The pattern is reinterpreted, not range-checked: "$FFFFFFFF" gives -1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    // A sign rules out hexadecimal: in "-$10" the '$' then fails the decimal digit test.
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    // Magnitude limit: 2^31 - 1, or 2^31 for a negative value.
    const std::uint64_t limit = negative ? 0x8000'0000u : 0x7FFF'FFFFu;
    std::uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    // Negated in 64 bits because 2^31, the magnitude of "-2147483648", does not fit a positive
    // 32-bit integer.
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
}

std::int32_t StrToInt(std::string_view text) {
    if (auto value = TryStrToInt(text)) return *value;
    throw EConvertError(std::string(text));
}

std::string ErrorReportText(std::string message) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed
    // and get no full stop.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message.push_back('.');
    return message;
}

} // namespace vcl
