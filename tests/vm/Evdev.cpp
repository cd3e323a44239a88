// SPDX-License-Identifier: MIT
#include "Evdev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

namespace testsupport::vm {

namespace fs = std::filesystem;

// Reads key events from a kernel input device and turns them into results a test can compare. Find
// opens and grabs the device by name; readToRemoval and readFor then drive readSome, which appends
// key events to one list. The queries down, strokes and presses replay that list and so know only
// what has been read, while kernelDown asks the device itself.
std::string Describe(const std::vector<Stroke>& strokes) {
    std::ostringstream out;
    for (const Stroke& s : strokes) out << (s.shift ? " Shift+" : " ") << s.code;
    return strokes.empty() ? " (none)" : out.str();
}

// Scans at least once, even with a bound of zero. On timeout the reader comes back without a
// descriptor, and readSome then returns false.
EvdevReader EvdevReader::Find(const std::string& name, std::chrono::milliseconds bound) {
    EvdevReader reader;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    do {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/dev/input", ec)) {
            if (entry.path().filename().string().rfind("event", 0) != 0) continue;
            // Non-blocking, because readSome drains the device until read reports EAGAIN.
            posix::UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid()) continue;
            // Zero-filled and read one byte short, so the name always ends in a null.
            std::array<char, 128> got{};
            if (::ioctl(fd.get(), EVIOCGNAME(got.size() - 1), got.data()) < 0 || name != got.data()) continue;
            // Grabbed: the keys reach this reader and nothing else in the guest.
            ::ioctl(fd.get(), EVIOCGRAB, 1);
            reader.fd_ = std::move(fd);
            reader.node_ = entry.path().string();
            return reader;
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return reader;
}

// True means the queue was drained, even if it held nothing; false means the deadline passed, poll
// failed or the device is gone.
bool EvdevReader::readSome(std::chrono::steady_clock::time_point deadline) {
    if (removed_ || !fd_.valid()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounding down turns 0.6 ms into 0. A negative timeout must not reach poll, which would wait
    // without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    std::array<input_event, 64> batch{};
    for (;;) {
        const ssize_t n = ::read(fd_.get(), batch.data(), sizeof batch);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) {
            removed_ = true; // ENODEV: the device was destroyed
            return false;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i)
            if (batch[i].type == EV_KEY) events_.push_back({batch[i].code, batch[i].value});
    }
}

bool EvdevReader::readToRemoval(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!removed_ && std::chrono::steady_clock::now() < deadline) readSome(deadline);
    // False means the bound ran out first.
    return removed_;
}

void EvdevReader::readFor(std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < deadline && readSome(deadline)) {
    }
}

std::set<std::uint16_t> EvdevReader::down() const {
    std::set<std::uint16_t> keys;
    for (const KeyEvent& e : events_) {
        // Value 0 is a release; 1 is a press and 2 an autorepeat, both of which mean the key is
        // down.
        if (e.value == 0)
            keys.erase(e.code);
        else
            keys.insert(e.code);
    }
    return keys;
}

std::vector<Stroke> EvdevReader::strokes() const {
    std::vector<Stroke> out;
    bool shift = false;
    for (const KeyEvent& e : events_) {
        // Shift is never a stroke itself, only a state attached to later presses: Shift down, then
        // code 30 down, gives {30, true}.
        if (e.code == KEY_LEFTSHIFT || e.code == KEY_RIGHTSHIFT)
            shift = e.value != 0;
        else if (e.value == 1)
            out.push_back({e.code, shift});
    }
    return out;
}

std::size_t EvdevReader::presses() const {
    std::size_t n = 0;
    // Unlike strokes, this counts Shift presses too; repeats are left out.
    for (const KeyEvent& e : events_) n += e.value == 1 ? 1 : 0;
    return n;
}

std::set<std::uint16_t> EvdevReader::kernelDown() const {
    std::set<std::uint16_t> keys;
    std::array<unsigned char, KEY_CNT / 8 + 1> bits{};
    // A failed query gives the same empty set as a keyboard with nothing held.
    if (!fd_.valid() || ::ioctl(fd_.get(), EVIOCGKEY(bits.size()), bits.data()) < 0) return keys;
    for (unsigned code = 0; code < KEY_CNT; ++code)
        if ((bits[code / 8] >> (code % 8)) & 1) keys.insert(static_cast<std::uint16_t>(code));
    return keys;
}

} // namespace testsupport::vm
