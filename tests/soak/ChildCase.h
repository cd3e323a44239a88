// SPDX-License-Identifier: MIT
// Cases that run in a child process of the soak tests (as another user, or
// to see the program's message loop end): registered by name here, run by
// main() when the executable is started with --soak-child=<name> <args>,
// as a test of their own so their assertions are reported as usual.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace soak {

using ChildBody = std::function<void(const std::vector<std::string>& args)>;

inline std::map<std::string, ChildBody>& ChildCases() {
    static std::map<std::string, ChildBody> cases;
    return cases;
}

inline bool RegisterChildCase(const std::string& name, ChildBody body) {
    ChildCases()[name] = std::move(body);
    return true;
}

} // namespace soak
