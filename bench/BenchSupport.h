// SPDX-License-Identifier: MIT
// Small helpers the benchmark harnesses share: the clock, order statistics,
// sample text, CPU time and the result rows that scripts/bench collects.
// Descriptors, child processes and the pseudo-terminal are the tests' own
// (platform/posix/UniqueFd.h, tests/support/Process.h and Pty.h).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The q-quantile (0..1) by the nearest-rank rule; NaN for no samples.
inline double Quantile(std::vector<double> samples, double q) {
    if (samples.empty()) return std::nan("");
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}
inline double Min(const std::vector<double>& s) {
    return s.empty() ? std::nan("") : *std::min_element(s.begin(), s.end());
}
inline double Max(const std::vector<double>& s) {
    return s.empty() ? std::nan("") : *std::max_element(s.begin(), s.end());
}

[[gnu::format(printf, 1, 2)]] inline std::string Fmt(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// One line of the results table; scripts/bench picks the lines by their tag.
inline void Row(const std::string& figure, const std::string& measured, const std::string& target,
                const char* verdict) {
    std::printf("RESULT\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), target.c_str(), verdict);
    std::fflush(stdout);
}
inline const char* Verdict(bool met) {
    return met ? "met" : "MISSED";
}

// Progress and details, kept apart from the rows.
[[gnu::format(printf, 1, 2)]] inline void Note(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("  ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputs("\n", stderr);
    va_end(args);
}

// Text of the kind a scanner sends, typed alike by every tool on a US layout:
// letters of both cases, digits, space and a few signs; or only letters and
// digits.
inline constexpr std::string_view kScannerAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-";
inline constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline std::string SampleText(std::size_t n, unsigned seed = 7, std::string_view alphabet = kScannerAlphabet) {
    std::mt19937 random(seed);
    std::string text(n, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
}

// CPU time of all threads of a process, dead ones included, in ms.
inline double CpuMs(pid_t pid) {
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return std::nan("");
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace bench
