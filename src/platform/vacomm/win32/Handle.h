// SPDX-License-Identifier: MIT
// An owned Win32 handle: closed exactly once, by its owner. Both of the
// system's "no handle" values (null and INVALID_HANDLE_VALUE) are held as
// null.
#pragma once

#include <windows.h>

#include <utility>

namespace vacomm::win32 {

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    void reset(HANDLE handle = nullptr) noexcept {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

    // Closes now and returns 0 or the error of CloseHandle; the handle is gone
    // either way.
    DWORD close() noexcept {
        if (handle_ == nullptr) return 0;
        const BOOL ok = ::CloseHandle(std::exchange(handle_, nullptr));
        return ok ? 0 : ::GetLastError();
    }

private:
    HANDLE handle_ = nullptr;
};

} // namespace vacomm::win32
