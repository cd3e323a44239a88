/*
 * Turns a Qt read notifier's signal into a plain callback; destroying the notifier ends the
 * connection and the calls.
 */
#include "platform/vcl/DescriptorWatch.h"

#include <QSocketNotifier>

#include <utility>

namespace vcl {

TDescriptorWatch::TDescriptorWatch(int fd, std::function<void()> onReadable)
    : notifier_(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, std::move(onReadable));
}

TDescriptorWatch::~TDescriptorWatch() = default;

} // namespace vcl
