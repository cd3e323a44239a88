// SPDX-License-Identifier: MIT
// An independent reader of the guest's input devices: finds a keyboard by
// its name, grabs it and collects its key events, and keeps the keys it
// reports down.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace testsupport::vm {

using namespace std::chrono_literals;

struct KeyEvent {
    std::uint16_t code;
    std::int32_t value; // 1 press, 0 release, 2 repeat
    bool operator==(const KeyEvent&) const = default;
};

// A key pressed and whether Shift was down at that moment.
struct Stroke {
    std::uint16_t code;
    bool shift;
    bool operator==(const Stroke&) const = default;
};
std::string Describe(const std::vector<Stroke>& strokes);

class EvdevReader {
public:
    // Waits up to `bound` for a device named `name` under /dev/input; not
    // open() when none came.
    static EvdevReader Find(const std::string& name, std::chrono::milliseconds bound = 10s);

    bool open() const { return fd_.valid(); }
    const std::string& node() const { return node_; }

    // Reads what arrives until `done` holds for the events so far, the device
    // goes away or `bound` passes; false for the last two.
    template <class Done> bool readUntil(Done&& done, std::chrono::milliseconds bound = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!done(events_)) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }
    // Everything until the device is removed (its node answers ENODEV); false
    // when it still exists after `bound`.
    bool readToRemoval(std::chrono::milliseconds bound = 10s);
    // Whatever arrives within `window`.
    void readFor(std::chrono::milliseconds window);

    const std::vector<KeyEvent>& events() const { return events_; }
    // The keys down after the events so far.
    std::set<std::uint16_t> down() const;
    // The presses of keys other than Shift, each with the Shift state.
    std::vector<Stroke> strokes() const;
    std::size_t presses() const;
    // The kernel's own view of the keys down now (EVIOCGKEY).
    std::set<std::uint16_t> kernelDown() const;
    void clear() { events_.clear(); }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    posix::UniqueFd fd_;
    std::string node_;
    std::vector<KeyEvent> events_;
    bool removed_ = false;
};

} // namespace testsupport::vm
