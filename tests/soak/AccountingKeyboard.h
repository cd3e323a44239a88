// SPDX-License-Identifier: MIT
// A keyboard backend that accounts for every byte: it notes each character
// looked up, checks that the events sent for it are the ones its layout
// calls for, follows which keys are down, and checks that every notification
// ends with nothing held. The soak tests compare what it noted with what the
// device sent.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "keys/Keyboard.h"

namespace soak {

// A layout over all 256 bytes with every kind of key-scan result: some bytes
// have no key, digits are reported with Shift (which they never get), bytes
// 0x80-0xBF need Shift, bytes 0xC0-0xFF sit on the AltGr level (neither Ctrl,
// Alt nor Shift is pressed), the rest are plain. The key code is the byte.
inline bool SoakNoKey(unsigned char b) {
    return b % 29 == 7;
}
inline keys::KeyScan SoakScan(unsigned char b) {
    if (SoakNoKey(b)) return keys::kNoKey;
    if (b >= '0' && b <= '9') return static_cast<keys::KeyScan>(0x0100 | b);
    if (b >= 0xC0) return static_cast<keys::KeyScan>(0x0600 | b);
    if (b >= 0x80) return static_cast<keys::KeyScan>(0x0100 | b);
    return static_cast<keys::KeyScan>(b);
}
inline std::vector<keys::KeyEvent> SoakExpectedEvents(unsigned char b) {
    using keys::KeyDir;
    std::vector<keys::KeyEvent> out{keys::kShiftRelease};
    if (SoakNoKey(b)) return out;
    const bool shifted = b >= 0x80 && b < 0xC0;
    if (shifted) out.push_back({keys::kShift, KeyDir::Press});
    out.push_back({b, KeyDir::Press});
    out.push_back({b, KeyDir::Release});
    if (shifted) out.push_back(keys::kShiftRelease);
    return out;
}

class AccountingKeyboard final : public keys::Keyboard {
public:
    keys::KeyScan keyScan(unsigned char ch) override {
        if (pending_) problem("a second lookup before the events of byte " + std::to_string(pendingByte_));
        pending_ = true;
        pendingByte_ = ch;
        looked.push_back(static_cast<char>(ch));
        return SoakScan(ch);
    }

    void send(std::span<const keys::KeyEvent> events) override {
        const std::vector<keys::KeyEvent> got(events.begin(), events.end());
        if (pending_) {
            pending_ = false;
            if (got != SoakExpectedEvents(pendingByte_))
                problem("wrong events for byte " + std::to_string(pendingByte_));
            apply(got);
            if (down_.any()) problem("a key is held after byte " + std::to_string(pendingByte_));
            ++characters;
            if (SoakNoKey(pendingByte_)) ++withoutKey;
            if (onCharacter) onCharacter();
        } else {
            // Not after a lookup: the end of a notification, one Shift release.
            if (got != std::vector<keys::KeyEvent>{keys::kShiftRelease}) problem("events without a lookup");
            apply(got);
            if (down_.any()) {
                ++heldAtEnd;
                problem("a key is still down at the end of a notification");
            }
            ++notificationEnds;
            if (onNotificationEnd) onNotificationEnd();
        }
    }

    bool anyDown() const { return down_.any(); }
    bool clean() const { return problems.empty(); }
    std::string report() const {
        std::ostringstream os;
        os << characters << " characters (" << withoutKey << " without a key), " << notificationEnds
           << " notification ends, " << problems.size() << " problems";
        if (!problems.empty()) os << "; first: " << problems.front();
        return os.str();
    }

    // Forgets what was looked up, keeping the counters.
    void clearLooked() { looked.clear(); }

    std::string looked;           // every byte looked up, in order
    std::uint64_t characters = 0; // bytes whose events were sent
    std::uint64_t withoutKey = 0; // of them, bytes the layout has no key for
    std::uint64_t notificationEnds = 0;
    std::uint64_t heldAtEnd = 0;
    std::vector<std::string> problems; // the first few
    std::function<void()> onCharacter;
    std::function<void()> onNotificationEnd;

private:
    static constexpr std::size_t kShiftBit = 256;

    void problem(std::string what) {
        if (problems.size() < 20)
            problems.push_back(std::move(what));
        else
            problems.back() = "... and more";
    }

    void apply(const std::vector<keys::KeyEvent>& events) {
        for (const keys::KeyEvent& e : events) {
            const std::size_t bit = e.key == keys::kShift ? kShiftBit : e.key;
            if (bit > kShiftBit) {
                problem("key code out of range");
                continue;
            }
            const bool press = e.dir == keys::KeyDir::Press;
            if (press && down_.test(bit)) problem("key " + std::to_string(e.key) + " pressed twice");
            // Shift is released whether or not it is down; any other key only
            // after its press.
            if (!press && bit != kShiftBit && !down_.test(bit))
                problem("key " + std::to_string(e.key) + " released while up");
            down_.set(bit, press);
        }
    }

    bool pending_ = false;
    unsigned char pendingByte_ = 0;
    std::bitset<257> down_;
};

} // namespace soak
