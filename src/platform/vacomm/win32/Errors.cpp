// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/Errors.h"

#include "platform/log/Log.h"

namespace vacomm::win32 {

namespace {

// The system's words for an error, in English where the system has them (the
// shell puts its own words in front of them), else in the user's language.
std::string systemMessage(DWORD osError) {
    char* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // `text`, hence the cast of a pointer to the pointer; the buffer must go back through
    // LocalFree.
    DWORD length = ::FormatMessageA(flags, nullptr, osError, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                    reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0) length = ::FormatMessageA(flags, nullptr, osError, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : std::string();
    if (text != nullptr) ::LocalFree(text);
    // System messages end in a full stop and a line break; with those stripped, "Access is
    // denied.\r\n" can be followed by the number that errorText appends.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

} // namespace

// For example, "Cannot open", 5 and COM3 give "Cannot open COM3: Access is denied (error 5)". With
// osError 0 the text ends after the device.
std::string errorText(const std::string& what, DWORD osError, const std::string& device) {
    std::string text = what;
    if (!device.empty()) text += " " + device;
    if (osError != 0) {
        const std::string message = systemMessage(osError);
        text += ": " + (message.empty() ? std::string("system error") : message);
        text += " (error " + std::to_string(osError) + ")";
    }
    return text;
}

EVaCommError vacommError(const std::string& what, DWORD osError, const std::string& device) {
    return EVaCommError(errorText(what, osError, device), static_cast<int>(osError), device);
}

void raise(const std::string& what, DWORD osError, const std::string& device) {
    throw vacommError(what, osError, device);
}

// Call it straight after the failing call: another Win32 call in between can overwrite the
// thread's last error.
void raiseLast(const std::string& what, const std::string& device) {
    raise(what, ::GetLastError(), device);
}

bool noModemLines(DWORD osError) {
    return osError == ERROR_NOT_SUPPORTED || osError == ERROR_INVALID_FUNCTION;
}

} // namespace vacomm::win32
