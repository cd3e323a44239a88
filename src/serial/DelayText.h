// SPDX-License-Identifier: MIT
// Tidying of the delay field when it is left: pure logic.
#pragma once

#include <string>

namespace serial {

inline constexpr int kMaxDelayMs = 500;

// Empty becomes "0"; an integer above kMaxDelayMs becomes "0"; any other
// integer text stays as it is, blanks included. A text that is no integer
// raises vcl::EConvertError naming it.
std::string TidyDelayText(std::string text);

} // namespace serial
