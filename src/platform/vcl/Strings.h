// SPDX-License-Identifier: MIT
// The framework's text type: UTF-8 in a standard string, whatever the
// platform's own text is (Qt's UTF-16, Win32's wide characters). Each
// platform converts at its edge.
#pragma once

#include <string>
#include <string_view>

namespace vcl {

using String = std::string;

inline String Utf8(std::string_view text) {
    return String(text);
}

inline std::string ToUtf8(const String& text) {
    return text;
}

} // namespace vcl
