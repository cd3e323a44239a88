// SPDX-License-Identifier: MIT
// Reading the logs the fixtures' children write: whole files, their ends for
// messages, complete lines and the numbers in them, and waiting for them to
// grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The end of a log, for a message.
inline std::string Tail(const std::string& text, std::size_t max = 1500) {
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// The lines that end in a line feed: a line still being written is left out.
inline std::vector<std::string_view> CompleteLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

inline std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The unsigned number after `key` in `line` (in `base`); 0 when absent.
inline std::uint32_t NumberAfter(std::string_view line, std::string_view key, int base = 10) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    const std::string rest(line.substr(at + key.size()));
    return static_cast<std::uint32_t>(std::strtoul(rest.c_str(), nullptr, base));
}

// Checks `done` every 20 ms until it holds; false once `limit` has passed.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace testsupport
