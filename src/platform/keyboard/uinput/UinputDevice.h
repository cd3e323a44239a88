// SPDX-License-Identifier: MIT
// A virtual keyboard made through /dev/uinput, for sessions that XTest does not
// reach (Wayland, the text console). It offers only the keys it is created with,
// follows every key event with its SYN_REPORT, and leaves no key down when it
// goes away.
#pragma once

#include <linux/input.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keys/Keyboard.h"
#include "platform/posix/UniqueFd.h"

namespace keyboard {

using posix::UniqueFd;

// One key event in evdev terms (KEY_A, KEY_LEFTSHIFT, ...).
struct EvdevKeyEvent {
    std::uint16_t code;
    bool press;
    bool operator==(const EvdevKeyEvent&) const = default;
};

class UinputDevice {
public:
    using Clock = std::chrono::steady_clock;
    using Sleeper = std::function<void(Clock::duration)>;

    static constexpr const char* kName = "Quilbe virtual keyboard";
    static constexpr const char* kDefaultPath = "/dev/uinput";
    // Time a fresh device is given before its first key. The desktop learns of
    // a new device through udev and opens its event node only then; keys sent
    // before that reach no one, so some desktops drop the first characters.
    static constexpr std::chrono::milliseconds kSettleTime{200};

    // Creates the device on the uinput node at path, offering exactly the given
    // evdev key codes. Raises keys::KeyboardError: UinputMissing, UinputDenied
    // (errno kept) or Io.
    static std::unique_ptr<UinputDevice> Create(std::span<const std::uint16_t> keys, const char* path = kDefaultPath);

    // Writes the same event stream to any writable descriptor (a pipe or a
    // memfd in tests) and creates no device on it. It is ready settle from
    // now; sleeper stands in for a real sleep (see send).
    static std::unique_ptr<UinputDevice> OverStream(UniqueFd fd, Clock::duration settle = {}, Sleeper sleeper = {});

    UinputDevice(const UinputDevice&) = delete;
    UinputDevice& operator=(const UinputDevice&) = delete;
    // Releases every key still down (each with its SYN_REPORT), then destroys
    // the device if it was created, then closes.
    ~UinputDevice();

    // Writes the events in order, each followed by SYN_REPORT, in one write.
    // Raises keys::KeyboardError Io with the errno of the failed write.
    //
    // Before the device is ready, releases of keys that are up go out at once:
    // there is nothing to lose. A press (or the release of a key that is
    // down) would reach no one, so such a send first sleeps out the rest of
    // the settle time on the calling thread. Only a caller that did not wait
    // msUntilReady() out gets there; the typing routine never does.
    void send(std::span<const EvdevKeyEvent> events);

    // Milliseconds to wait, by a millisecond counter, before a key may go out
    // without a sleep; 0 once it may. A pause counted in whole ticks may end
    // up to a tick before its length has passed, so one tick is added.
    std::int32_t msUntilReady() const;

    bool isDown(std::uint16_t code) const { return code < down_.size() && down_.test(code); }

    // The kernel's name for the created device (e.g. "input17"), empty when
    // there is none.
    std::string sysName() const;

private:
    UinputDevice(UniqueFd fd, Sleeper sleeper);
    bool ready() const { return Clock::now() >= readyAt_; }
    bool needsListener(std::span<const EvdevKeyEvent> events) const;
    void releaseAll() noexcept;

    UniqueFd fd_;
    Sleeper sleep_;
    bool created_ = false;        // UI_DEV_CREATE succeeded, so UI_DEV_DESTROY is owed
    Clock::time_point readyAt_{}; // the epoch once the settle time is over
    // Pressed and not yet released; a press is noted before its write, so a
    // key whose press may have gone out is released at the end.
    std::bitset<KEY_CNT> down_;
    std::vector<input_event> stream_; // the events of one send, kept for the next
};

// The error for a failed open of the uinput node, by the open's errno.
keys::KeyboardError UinputOpenError(int err, const std::string& path);

} // namespace keyboard
