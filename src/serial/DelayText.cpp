// SPDX-License-Identifier: MIT
#include "serial/DelayText.h"

#include "platform/vcl/SysUtils.h"

namespace serial {

// Tests for empty text before converting, so an empty field never reaches StrToInt.
std::string TidyDelayText(std::string text) {
    if (text.empty() || vcl::StrToInt(text) > kMaxDelayMs) return "0";
    return text;
}

} // namespace serial
