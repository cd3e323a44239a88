// SPDX-License-Identifier: MIT
// Calls handed to the user-interface thread from any thread: each runs there,
// in order, when the message loop next processes its messages. Calls still
// waiting when the queue is destroyed are dropped with it.
#pragma once

#include <functional>
#include <memory>

class QObject;

namespace vcl {

class TCallQueue {
public:
    TCallQueue();
    ~TCallQueue();
    TCallQueue(const TCallQueue&) = delete;
    TCallQueue& operator=(const TCallQueue&) = delete;

    void Post(std::function<void()> call);

private:
    std::unique_ptr<QObject> context_;
};

} // namespace vcl
