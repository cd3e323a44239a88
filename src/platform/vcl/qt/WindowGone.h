// SPDX-License-Identifier: MIT
// Notices when another X client destroys a form's native window (a task
// manager's "close" done with XDestroyWindow, say): Qt keeps the widget and
// would go on as if it were still there.
#pragma once

#include <QAbstractNativeEventFilter>

#include <functional>

class QWidget;

namespace vcl::detail {

class WindowGoneFilter final : public QAbstractNativeEventFilter {
public:
    // `watched` gives the widget of interest now (none: nothing to watch);
    // `gone` runs when its native window was destroyed by someone else.
    WindowGoneFilter(std::function<QWidget*()> watched, std::function<void()> gone);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    std::function<QWidget*()> watched_;
    std::function<void()> gone_;
};

} // namespace vcl::detail
