// SPDX-License-Identifier: MIT
// The hand-over of one notification from the reader thread to the
// user-interface thread, the same on every platform: the reader posts the
// call and blocks until it has run, or until Close stops the session. A
// platform's session has the members used here (mutex, handedOver, stopped,
// pending, dispatcher, deliver).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vacomm::detail {

// False when the session was stopped before or while the call waited.
template <class Session, class Event> bool HandOver(const std::shared_ptr<Session>& session, Event event) {
    Session& s = *session;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopped) return false;
        s.pending = true;
    }
    s.dispatcher.post([session, event = std::move(event)] {
        // Releases the reader when this call is over, whatever happened in it.
        struct Done {
            Session& s;
            ~Done() {
                {
                    std::lock_guard lock(s.mutex);
                    s.pending = false;
                }
                s.handedOver.notify_all();
            }
        } done{*session};
        session->deliver(session, event);
    });
    std::unique_lock lock(s.mutex);
    s.handedOver.wait(lock, [&] { return !s.pending || s.stopped; });
    return !s.stopped;
}

} // namespace vacomm::detail
