// SPDX-License-Identifier: MIT
#include "platform/vcl/CallQueue.h"

#include <QObject>

#include <utility>

namespace vcl {

TCallQueue::TCallQueue() : context_(std::make_unique<QObject>()) {}

TCallQueue::~TCallQueue() = default;

void TCallQueue::Post(std::function<void()> call) {
    QMetaObject::invokeMethod(context_.get(), std::move(call), Qt::QueuedConnection);
}

} // namespace vcl
