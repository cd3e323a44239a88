// SPDX-License-Identifier: MIT
#include "keys/TypingRoutine.h"

#include <algorithm>

#include "keys/KeyEvents.h"
#include "platform/log/Log.h"

namespace keys {
namespace {

// Releases Shift when a notification ends, however it ends.
class ShiftReleaseAtEnd {
public:
    explicit ShiftReleaseAtEnd(KeyInjector& injector) : injector_(injector) {}
    ~ShiftReleaseAtEnd() {
        try {
            injector_.send({&kShiftRelease, 1});
        } catch (const std::exception& e) {
            logging::Log("Shift release failed: %s", e.what());
        }
    }
    ShiftReleaseAtEnd(const ShiftReleaseAtEnd&) = delete;
    ShiftReleaseAtEnd& operator=(const ShiftReleaseAtEnd&) = delete;

private:
    KeyInjector& injector_;
};

class Nesting {
public:
    explicit Nesting(int& depth) : depth_(depth), level_(++depth) {}
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
    bool inner() const { return level_ > 1; }

private:
    int& depth_;
    int level_;
};

} // namespace

void TypingRoutine::operator()(const Notification& notification) const {
    if (depth_ >= kMaxNesting) {
        if (!boundLogged_)
            logging::Log("%d notifications already nested; further bytes wait for the next arrival", depth_);
        boundLogged_ = true;
        return;
    }
    if (depth_ == 0) boundLogged_ = false;
    const Nesting nesting(depth_);
    // Count plays no part: every byte that the read returns is typed.
    const std::int32_t delay = notification.delay();
    Keyboard& keyboard = notification.keyboard();
    const std::string text = notification.read();

    ShiftReleaseAtEnd releaseShift(keyboard);
    const auto ends = [&] { return pump_.halted() || (nesting.inner() && notification.runEnded()); };
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        // A virtual keyboard the desktop does not know yet would lose the key:
        // its settle time is waited out as part of the pause. So is a modifier
        // the user holds, which would combine with the key, for as long as
        // they hold it; the window stays live meanwhile (their Alt+T is Stop).
        // Asked again only after a real wait: at delay 0 a second look costs
        // the X server a round trip per character.
        std::int32_t wait = keyboard.msUntilReady();
        const bool waited = delay > 0 || wait > 0;
        pause(std::max(delay, wait), clock_, pump_);
        while (waited && !ends() && (wait = keyboard.msUntilReady()) > 0) pause(wait, clock_, pump_);
        if (ends()) break;
        const CharEvents events = charEvents(ch, keyboard.keyScan(ch));
        keyboard.send({events.begin(), events.size()});
    }
}

} // namespace keys
