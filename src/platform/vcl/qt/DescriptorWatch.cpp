// SPDX-License-Identifier: MIT
#include "platform/vcl/DescriptorWatch.h"

#include <QSocketNotifier>

#include <utility>

namespace vcl {

namespace {
struct State {
    std::function<void()> onReadable;
    bool inCallback = false;
};
} // namespace

struct TDescriptorWatch::Platform {
    std::unique_ptr<QSocketNotifier> notifier;
    std::shared_ptr<State> state;
};

TDescriptorWatch::TDescriptorWatch(int fd, std::function<void()> onReadable)
    : platform_(std::make_unique<Platform>(Platform{std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read),
                                                    std::make_shared<State>(State{std::move(onReadable)})})) {
    // The connection holds the state too, and the notifier outlives a
    // callback that destroys the watch: the callback finishes on both.
    QObject::connect(platform_->notifier.get(), &QSocketNotifier::activated, [state = platform_->state] {
        state->inCallback = true;
        state->onReadable();
        state->inCallback = false;
    });
}

TDescriptorWatch::~TDescriptorWatch() {
    platform_->notifier->setEnabled(false);
    // Destroyed from its own callback: the notifier is still busy sending.
    if (platform_->state->inCallback) platform_->notifier.release()->deleteLater();
}

} // namespace vcl
