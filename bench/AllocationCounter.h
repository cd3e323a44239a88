// SPDX-License-Identifier: MIT
// Counts heap allocations made through operator new, in every thread, so a
// benchmark can show how many a loop makes. Linking AllocationCounter.cpp
// replaces the program's operator new and delete.
#pragma once

#include <cstdint>

namespace bench {

std::uint64_t Allocations();

} // namespace bench
