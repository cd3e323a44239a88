// SPDX-License-Identifier: MIT
#include "platform/log/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace logging {
namespace {

// Formats a message and hands it to the sink SetSink stored, or to standard error when that is
// empty; the sink is a function-local static, so it is constructed by its first use.
Sink& sink() {
    static Sink s;
    return s;
}

} // namespace

void Log(const char* format, ...) noexcept {
    try {
        std::va_list args;
        va_start(args, format);
        std::va_list copy;
        va_copy(copy, args);
        // Measuring uses up an argument list, hence the copy; a negative result leaves the line
        // empty.
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
        if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
        va_end(args);
        if (const Sink& s = sink()) {
            s(line);
            return;
        }
        // One call, so that lines of two threads do not interleave.
        std::fprintf(stderr, "quilbe: %s\n", line.c_str());
    } catch (...) {
        std::fputs("quilbe: (a log line was lost)\n", stderr);
    }
}

void SetSink(Sink s) {
    sink() = std::move(s);
}

} // namespace logging
