// SPDX-License-Identifier: MIT
// The framework's text type, so that the program's own code names no Qt type,
// and its conversions from and to the UTF-8 of the standard library.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace vcl {

using String = QString;

inline String Utf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ToUtf8(const String& text) {
    return text.toStdString();
}

} // namespace vcl
