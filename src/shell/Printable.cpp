// SPDX-License-Identifier: MIT
#include "shell/Printable.h"

#include <cstdint>
#include <cstdio>

namespace shell {
namespace {

// \xNN for a byte, \uNNNN for a code point.
std::string Escaped(char kind, unsigned value, int digits) {
    char out[8];
    std::snprintf(out, sizeof out, "\\%c%0*x", kind, digits, value);
    return out;
}

// The length of the well-formed UTF-8 sequence at `at` and its code point;
// 0 when the byte there begins none.
std::size_t Sequence(std::string_view text, std::size_t at, std::uint32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3Fu);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

std::string Ascii(unsigned char c) {
    switch (c) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    case '\\': return "\\\\";
    default: return c < 0x20 || c == 0x7F ? Escaped('x', c, 2) : std::string(1, static_cast<char>(c));
    }
}

} // namespace

std::string Printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t shown = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (shown++ == limit) return out + "…";
        const auto c = static_cast<unsigned char>(text[at]);
        if (c < 0x80) {
            out += Ascii(c);
            ++at;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t length = Sequence(text, at, cp);
        if (length == 0) {
            out += Escaped('x', c, 2);
            ++at;
            continue;
        }
        // C1 controls: in UTF-8 as able to steer a terminal as ESC.
        out += cp <= 0x9F ? Escaped('u', cp, 4) : std::string(text.substr(at, length));
        at += length;
    }
    return out;
}

} // namespace shell
