// SPDX-License-Identifier: MIT
// Typing received data: what one data-received notification of the serial
// component does, apart from the window that owns it.
//
// How it works
//   The component's reader hands each arrival of data to the window on the
//   user-interface thread and waits until the handler returns; the handler
//   runs this routine. It takes the delay once (the window converts its
//   text, and a text that is no integer ends the notification before
//   anything is read, so the bytes stay waiting), takes the keyboard,
//   reads every waiting byte and types each of them: a pause, then the
//   character's key events (keys/KeyEvents.h) through the keyboard backend.
//   The pause processes the user interface's messages, so Stop, Minimieren and
//   Info work while a text is typed, and a notification of a port opened again
//   by Start runs completely inside a pause of this one. Stop closes the port
//   at once; the text already read is still typed. Every notification that
//   got past the read ends with a Shift release. A signal that ends the
//   program halts the pump: the pause returns and no further character is
//   typed, so the program ends at once.
//
//   Nesting is bounded. A routine running inside another's pause whose run
//   has been stopped meanwhile types nothing more after its next pause, so a
//   Stop unwinds the nested routines and only the outermost one finishes its
//   text. Past kMaxNesting routines a notification is not taken at all: its
//   bytes stay waiting in the port for the next arrival.
//
//   A backend that waits for the desktop's answer to a key (the portal)
//   processes the messages too (KeepWaiting), so a notification may also run
//   inside a send. Such a backend queues what is sent meanwhile behind the
//   character in hand, so the nested text cannot split a character.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "keys/Keyboard.h"
#include "keys/Pause.h"

namespace keys {

class TypingRoutine {
public:
    // The keyboard backend, made on first use; raises KeyboardError when it
    // cannot be had.
    using KeyboardSource = std::function<Keyboard&()>;
    // Every byte waiting in the port now, removed from it.
    using Read = std::function<std::string()>;
    // True once the run this notification belongs to has been stopped.
    using RunEnded = std::function<bool()>;

    // What one notification is given, asked in this order: the delay, the
    // keyboard, the read; whether its run has ended, after each pause.
    struct Notification {
        std::function<std::int32_t()> delay; // milliseconds before each character
        KeyboardSource keyboard;
        Read read;
        RunEnded runEnded;
    };

    static constexpr int kMaxNesting = 32;

    TypingRoutine(TickClock& clock, MessagePump& pump) : clock_(clock), pump_(pump) {}

    // One notification. Raises what the delay raises (before anything is
    // read), KeyboardError when no keyboard can be had or a key cannot be
    // sent, and what the read raises.
    void operator()(const Notification& notification) const;

    // Routines running now, one inside the other's pause.
    int depth() const { return depth_; }

private:
    TickClock& clock_;
    MessagePump& pump_;
    mutable int depth_ = 0;
    mutable bool boundLogged_ = false;
};

} // namespace keys
