// SPDX-License-Identifier: MIT
// Calls handed to the user-interface thread from any thread: each runs there,
// in order, when the message loop next processes its messages. Calls still
// waiting when the queue is destroyed are dropped with it.
#pragma once

#include <functional>
#include <memory>

namespace vcl {

class TCallQueue {
public:
    TCallQueue();
    ~TCallQueue();
    TCallQueue(const TCallQueue&) = delete;
    TCallQueue& operator=(const TCallQueue&) = delete;

    void Post(std::function<void()> call);

    struct Platform; // defined by each platform

private:
    std::shared_ptr<Platform> platform_;
};

} // namespace vcl
