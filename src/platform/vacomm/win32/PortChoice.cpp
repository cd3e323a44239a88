// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/PortChoice.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

namespace vacomm::win32 {

namespace {

// The number of "COMn" (any case), n from 1 to 255 without leading zeros.
std::optional<unsigned> comNumber(const std::string& name) {
    // Three letters and one to three digits. The bound makes name[3] valid and keeps the sum below
    // at 999 or less.
    if (name.size() < 4 || name.size() > 6) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    // Turns away "COM0" as well as "COM01", so each port has a single spelling.
    if (name[3] == '0') return std::nullopt;
    unsigned number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (number > 255) return std::nullopt;
    return number;
}

} // namespace

std::array<std::string, 2> ChoosePorts(const std::vector<std::string>& present) {
    std::vector<unsigned> numbers;
    for (const std::string& name : present)
        if (const auto number = comNumber(name)) numbers.push_back(*number);
    std::sort(numbers.begin(), numbers.end());
    // unique drops only neighbouring repeats, so the sort has to come first; a repeat left in
    // could fill both slots with one port.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());

    std::array<std::string, 2> chosen;
    std::vector<unsigned> others;
    for (const unsigned number : numbers) {
        // comNumber never gives 0, so number - 1 stays in range.
        if (number <= chosen.size())
            chosen[number - 1] = "COM" + std::to_string(number);
        else
            others.push_back(number);
    }
    // With COM7, COM2 and COM4 present, COM2 holds the second slot, the first takes COM4, and COM7
    // is left out.
    auto next = others.begin();
    for (std::string& slot : chosen)
        if (slot.empty() && next != others.end()) slot = "COM" + std::to_string(*next++);
    return chosen;
}

// Windows opens COM10 and above only through this prefix; it works for the lower numbers too.
std::string DevicePath(const std::string& portName) {
    return "\\\\.\\" + portName;
}

} // namespace vacomm::win32
