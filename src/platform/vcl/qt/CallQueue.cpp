// SPDX-License-Identifier: MIT
#include "platform/vcl/CallQueue.h"

#include <QObject>

#include <utility>

namespace vcl {

// Calls are queued to this object's thread and dropped with it.
struct TCallQueue::Platform {
    QObject context;
};

TCallQueue::TCallQueue() : platform_(std::make_shared<Platform>()) {}

TCallQueue::~TCallQueue() = default;

void TCallQueue::Post(std::function<void()> call) {
    QMetaObject::invokeMethod(&platform_->context, std::move(call), Qt::QueuedConnection);
}

} // namespace vcl
