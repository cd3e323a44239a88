// SPDX-License-Identifier: MIT
#include "platform/vcl/qt/WindowGone.h"

#include <QWidget>

#include <xcb/xcb.h>

#include <utility>

namespace vcl::detail {

WindowGoneFilter::WindowGoneFilter(std::function<QWidget*()> watched, std::function<void()> gone)
    : watched_(std::move(watched)), gone_(std::move(gone)) {}

bool WindowGoneFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY) return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    // A window Qt destroys itself is no longer the widget's by the time its
    // notification arrives: the id no longer matches.
    const QWidget* widget = watched_();
    if (widget && widget->internalWinId() != 0 && widget->internalWinId() == destroyed->window) gone_();
    return false;
}

} // namespace vcl::detail
