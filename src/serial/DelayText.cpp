#include "serial/DelayText.h"

#include "platform/vcl/SysUtils.h"

namespace serial {

std::string TidyDelayText(std::string text) {
    if (text.empty()) text = "0";
    if (vcl::StrToInt(text) > kMaxDelayMs) text = "0";
    return text;
}

} // namespace serial
