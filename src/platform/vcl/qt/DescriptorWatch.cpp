// SPDX-License-Identifier: MIT
#include "platform/vcl/DescriptorWatch.h"

#include <QSocketNotifier>

#include <utility>

namespace vcl {

struct TDescriptorWatch::State {
    std::function<void()> onReadable;
    bool inCallback = false;
};

TDescriptorWatch::TDescriptorWatch(int fd, std::function<void()> onReadable)
    : notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)),
      state_(std::make_shared<State>(State{std::move(onReadable)})) {
    // The connection holds the state too, and the notifier outlives a
    // callback that destroys the watch: the callback finishes on both.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [state = state_] {
        state->inCallback = true;
        state->onReadable();
        state->inCallback = false;
    });
}

TDescriptorWatch::~TDescriptorWatch() {
    notifier_->setEnabled(false);
    // Destroyed from its own callback: the notifier is still busy sending.
    if (state_->inCallback) notifier_.release()->deleteLater();
}

} // namespace vcl
