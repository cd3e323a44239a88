// SPDX-License-Identifier: MIT
// A keyboard backend for tests: a small table layout and a recording injector.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keys/Keyboard.h"

namespace testsupport {

// Letters and digits have keys (key code = upper-case ASCII code, Shift for
// upper case); '@' sits on the third level; everything else has no key.
inline keys::KeyScan TableScan(unsigned char ch) {
    if (std::isdigit(ch)) return static_cast<keys::KeyScan>(ch);
    if (std::islower(ch)) return static_cast<keys::KeyScan>(std::toupper(ch));
    if (std::isupper(ch)) return static_cast<keys::KeyScan>(0x0100 | ch);
    if (ch == '@') return static_cast<keys::KeyScan>(0x0651);
    if (ch == '\r') return 0x0D;
    return keys::kNoKey;
}

class RecordingKeyboard final : public keys::Keyboard {
public:
    keys::KeyScan keyScan(unsigned char ch) override { return TableScan(ch); }
    void send(std::span<const keys::KeyEvent> events) override {
        if (onSend) onSend();
        if (std::chrono::steady_clock::now() < readyAt) ++sentEarly;
        log.insert(log.end(), events.begin(), events.end());
    }
    // Plays a virtual device that the desktop learns of only `settle` after
    // the first question (or at readyAt, when that is set), and a user who
    // holds a modifier.
    std::int32_t msUntilReady() const override {
        if (userHolds && userHolds()) return 20;
        const auto now = std::chrono::steady_clock::now();
        if (readyAt == std::chrono::steady_clock::time_point{} && settle.count() > 0) {
            readyAt = now + settle;
            if (onFirstWait) onFirstWait();
        }
        return keys::MsUntil(readyAt);
    }

    // What a focused text field would show: the pressed keys, Shift applied.
    std::string typed() const {
        std::string out;
        bool shift = false;
        for (const keys::KeyEvent& e : log) {
            if (e.key == keys::kShift) {
                shift = e.dir == keys::KeyDir::Press;
            } else if (e.dir == keys::KeyDir::Press) {
                const char c = static_cast<char>(e.key);
                out.push_back(std::isalpha(static_cast<unsigned char>(c)) && !shift ? static_cast<char>(std::tolower(c))
                                                                                    : c);
            }
        }
        return out;
    }

    std::vector<keys::KeyEvent> log;
    std::function<void()> onSend;
    std::chrono::milliseconds settle{0};
    std::function<void()> onFirstWait; // when the settle time starts
    std::function<bool()> userHolds;   // a modifier of the user's is down: not ready
    mutable std::chrono::steady_clock::time_point readyAt{};
    int sentEarly = 0; // sends that came before readyAt
};

} // namespace testsupport
