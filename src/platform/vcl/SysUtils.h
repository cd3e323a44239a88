// SPDX-License-Identifier: MIT
// The framework's exception classes and text helpers, free of Qt so that the
// pure logic above them can use and test them alone.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace vcl {

// Base of every failure that travels to the standard error report.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    std::string message_;
};

// Silent abort: the error report drops it without a box.
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// A text that is no integer. The shell gives it the user's words.
class EConvertError : public Exception {
public:
    explicit EConvertError(const std::string& text)
        : EConvertError(text, "'" + text + "' is not a valid integer value") {}
    EConvertError(std::string text, std::string message) : Exception(std::move(message)), text_(std::move(text)) {}
    // The text that was refused.
    const std::string& Text() const noexcept { return text_; }

private:
    std::string text_;
};

// Leading blanks, then a sign and decimal digits within the signed 32-bit range,
// or '$' and hexadecimal digits taken as a 32-bit pattern; nothing may follow.
std::optional<std::int32_t> TryStrToInt(std::string_view text);

// As TryStrToInt; a refused text raises EConvertError naming it.
std::int32_t StrToInt(std::string_view text);

// The text of the standard error report: a full stop is added when the last
// character sorts above '.'. Works on UTF-8, whose multi-byte tails sort above it.
std::string ErrorReportText(std::string message);

} // namespace vcl
