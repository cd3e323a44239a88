// SPDX-License-Identifier: MIT
// The uinput virtual keyboard: set-up ioctls, the event stream, and a tear-down
// that leaves nothing pressed.
#include "platform/keyboard/uinput/UinputDevice.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace keyboard {
namespace {

using keys::KeyboardError;

// uinput takes its mutex interruptibly, so a signal can cut an ioctl short.
template <typename Arg> int retryIoctl(int fd, unsigned long request, Arg arg) {
    int rc;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

[[noreturn]] void throwIo(const std::string& what, int err) {
    throw KeyboardError(KeyboardError::Kind::Io, what + ": " + std::strerror(err), err);
}

input_event makeEvent(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{}; // the kernel stamps the time itself
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

void appendKey(std::vector<input_event>& out, std::uint16_t code, bool press) {
    out.push_back(makeEvent(EV_KEY, code, press ? 1 : 0));
    out.push_back(makeEvent(EV_SYN, SYN_REPORT, 0));
}

// Writes all of the events; returns 0 or the errno of the failed write.
int writeAll(int fd, std::span<const input_event> events) {
    const auto* p = reinterpret_cast<const unsigned char*>(events.data());
    std::size_t left = events.size() * sizeof(input_event);
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO; // nothing taken and no error: do not spin on it
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

KeyboardError UinputOpenError(int err, const std::string& path) {
    using Kind = KeyboardError::Kind;
    const std::string detail = "cannot open " + path + ": " + std::strerror(err);
    switch (err) {
    case ENOENT:
    case ENODEV: // node present, uinput module absent
    case ENXIO: return KeyboardError(Kind::UinputMissing, detail, err);
    case EACCES:
    case EPERM: return KeyboardError(Kind::UinputDenied, detail, err);
    default: return KeyboardError(Kind::Io, detail, err);
    }
}

UinputDevice::UinputDevice(UniqueFd fd, Sleeper sleeper) : fd_(std::move(fd)), sleep_(std::move(sleeper)) {
    if (!sleep_) sleep_ = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

std::unique_ptr<UinputDevice> UinputDevice::Create(std::span<const std::uint16_t> keys, const char* path) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        throw UinputOpenError(err, path);
    }

    // Owned from here on: an exception below closes the descriptor, and no
    // UI_DEV_DESTROY is sent for a device that was never created.
    std::unique_ptr<UinputDevice> dev(new UinputDevice(std::move(fd), {}));
    const int f = dev->fd_.get();

    unsigned int version = 0;
    if (retryIoctl(f, UI_GET_VERSION, &version) < 0) {
        const int err = errno;
        throwIo(std::string(path) + " is not a uinput device", err);
    }
    if (version < 5) // UI_DEV_SETUP came with version 5 (Linux 4.5)
        throw KeyboardError(KeyboardError::Kind::Io,
                            "uinput protocol version " + std::to_string(version) + " is too old; 5 or newer is needed");

    // errno is taken before the message is built, which may allocate.
    const auto require = [](int rc, auto what) {
        if (rc >= 0) return;
        const int err = errno;
        throwIo(what(), err);
    };
    require(retryIoctl(f, UI_SET_EVBIT, EV_KEY), [] { return "UI_SET_EVBIT EV_KEY"; });
    require(retryIoctl(f, UI_SET_EVBIT, EV_SYN), [] { return "UI_SET_EVBIT EV_SYN"; });
    for (const std::uint16_t key : keys) {
        if (key == KEY_RESERVED || key >= KEY_CNT) continue; // no such key to offer
        require(retryIoctl(f, UI_SET_KEYBIT, static_cast<int>(key)),
                [key] { return "UI_SET_KEYBIT " + std::to_string(key); });
    }

    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.version = 1;
    std::strncpy(setup.name, kName, UINPUT_MAX_NAME_SIZE - 1);
    require(retryIoctl(f, UI_DEV_SETUP, &setup), [] { return "UI_DEV_SETUP"; });
    require(retryIoctl(f, UI_DEV_CREATE, 0), [] { return "UI_DEV_CREATE"; });

    dev->created_ = true;
    dev->readyAt_ = Clock::now() + kSettleTime;
    return dev;
}

std::unique_ptr<UinputDevice> UinputDevice::OverStream(UniqueFd fd, Clock::duration settle, Sleeper sleeper) {
    std::unique_ptr<UinputDevice> dev(new UinputDevice(std::move(fd), std::move(sleeper)));
    dev->readyAt_ = Clock::now() + settle;
    return dev;
}

UinputDevice::~UinputDevice() {
    releaseAll();
    // Half-built devices (set-up failed before UI_DEV_CREATE) are only closed.
    if (created_) retryIoctl(fd_.get(), UI_DEV_DESTROY, 0);
}

std::int32_t UinputDevice::msUntilReady() const {
    if (ready()) return 0;
    return keys::MsUntil(readyAt_) + 1;
}

bool UinputDevice::needsListener(std::span<const EvdevKeyEvent> events) const {
    return std::any_of(events.begin(), events.end(),
                       [this](const EvdevKeyEvent& e) { return e.press || isDown(e.code); });
}

void UinputDevice::send(std::span<const EvdevKeyEvent> events) {
    if (events.empty()) return;
    if (!ready() && needsListener(events)) {
        sleep_(readyAt_ - Clock::now());
        readyAt_ = {}; // ready from now on, however long the sleeper took
    }

    // Reused from call to call, so typing allocates nothing per character.
    stream_.clear();
    for (const EvdevKeyEvent& e : events) {
        appendKey(stream_, e.code, e.press);
        if (e.press && e.code < down_.size()) down_.set(e.code);
    }

    if (const int err = writeAll(fd_.get(), stream_)) throwIo("writing key events", err);

    // All went out: the state is the last event of each key.
    for (const EvdevKeyEvent& e : events) {
        if (e.code < down_.size()) down_.set(e.code, e.press);
    }
}

void UinputDevice::releaseAll() noexcept {
    if (!fd_.valid()) return;
    // Key by key with no allocation, since this runs in the destructor. A
    // failed write is not retried: the kernel releases the keys of a destroyed
    // device as well.
    for (std::size_t code = 0; code < down_.size(); ++code) {
        if (!down_.test(code)) continue;
        const std::array<input_event, 2> release{makeEvent(EV_KEY, static_cast<std::uint16_t>(code), 0),
                                                 makeEvent(EV_SYN, SYN_REPORT, 0)};
        if (writeAll(fd_.get(), release) == 0) down_.reset(code);
    }
}

std::string UinputDevice::sysName() const {
    if (!created_) return {};
    std::array<char, 64> buf{};
    if (retryIoctl(fd_.get(), UI_GET_SYSNAME(buf.size() - 1), buf.data()) < 0) return {};
    return buf.data();
}

} // namespace keyboard
