// SPDX-License-Identifier: MIT
// The hand-over of one notification from the reader thread to the
// user-interface thread, the same on every platform: the reader posts the
// call and blocks until it has run, or until Close stops the session. A
// platform's session has the members used here (mutex, handedOver, stopped,
// pending, dispatcher, deliver).
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/vacomm/Handlers.h"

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

// Runs a reader's loop on the reader thread. Nothing may leave a thread: what
// the loop throws goes to the user-interface thread if it can still be
// reached, else to standard error.
template <class Event, class Session, class Loop>
void RunReader(const std::shared_ptr<Session>& session, Loop&& loop) noexcept {
    try {
        loop(session);
    } catch (...) {
        try {
            HandOver(session, Event{.kind = Event::Failure, .failure = std::current_exception()});
        } catch (...) {
            writeStderr(std::current_exception());
        }
    }
}

} // namespace vacomm::detail
