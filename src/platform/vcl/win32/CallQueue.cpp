// SPDX-License-Identifier: MIT
// Each call waits in the queue; a message posted to a hidden window of the
// user-interface thread runs the first of them. A destroyed queue takes its
// window along, and with it the messages still waiting.
#include "platform/vcl/CallQueue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/Native.h"

namespace vcl {

namespace {

constexpr UINT kRunCall = WM_APP + 1;

} // namespace

struct TCallQueue::Platform {
    std::mutex mutex;
    HWND hwnd = nullptr;
    std::deque<std::function<void()>> calls;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Platform*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message != kRunCall || !self) return DefWindowProcW(hwnd, message, wParam, lParam);
        std::function<void()> call;
        {
            const std::lock_guard lock(self->mutex);
            if (self->calls.empty()) return 0;
            call = std::move(self->calls.front());
            self->calls.pop_front();
        }
        Guarded(call);
        return 0;
    }
};

TCallQueue::TCallQueue() : platform_(std::make_shared<Platform>()) {
    platform_->hwnd = CreateWindowExW(0, detail::WindowClass(L"QuilbeCallQueue", Platform::Proc, -1), L"", 0, 0, 0, 0,
                                      0, HWND_MESSAGE, nullptr, detail::Module(), nullptr);
    if (!platform_->hwnd) throw Exception("the call queue's window could not be made");
    SetWindowLongPtrW(platform_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(platform_.get()));
}

TCallQueue::~TCallQueue() {
    HWND hwnd = nullptr;
    std::deque<std::function<void()>> dropped;
    {
        const std::lock_guard lock(platform_->mutex);
        hwnd = std::exchange(platform_->hwnd, nullptr);
        dropped.swap(platform_->calls);
    }
    DestroyWindow(hwnd);
}

void TCallQueue::Post(std::function<void()> call) {
    const std::lock_guard lock(platform_->mutex);
    if (!platform_->hwnd) return;
    platform_->calls.push_back(std::move(call));
    PostMessageW(platform_->hwnd, kRunCall, 0, 0);
}

} // namespace vcl
