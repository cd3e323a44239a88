// SPDX-License-Identifier: MIT
// XInput's requests are written by hand (a few fields each), so the tests
// need no XInput development files: XIQueryVersion announces XInput 2,
// XIQueryDevice finds the device, and XTest's FakeInput with a device event
// and the device's id sends through that device instead of the XTest one.
#include "XOtherKeyboard.h"

#include <sys/uio.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcbext.h>
#include <xcb/xtest.h>

namespace testsupport {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

xcb_extension_t xinputExtension{"XInputExtension", 0};

constexpr std::uint8_t kXIQueryVersion = 47;
constexpr std::uint8_t kXIQueryDevice = 48;
constexpr std::uint16_t kXIAllDevices = 0;
constexpr std::uint16_t kXISlaveKeyboard = 4;
// Offsets of XInput 1's device events from the extension's first event.
constexpr std::uint8_t kDeviceKeyPress = 1;
constexpr std::uint8_t kDeviceKeyRelease = 2;

// The request's first four bytes (opcodes, length) are xcb's.
std::unique_ptr<std::uint8_t, FreeDeleter> Ask(xcb_connection_t* c, std::uint8_t minor, const void* body,
                                               std::size_t size) {
    iovec parts[4]{};
    parts[2].iov_base = const_cast<void*>(body);
    parts[2].iov_len = size;
    xcb_protocol_request_t request{1, &xinputExtension, minor, 0};
    const unsigned int seq = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request);
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<std::uint8_t, FreeDeleter> reply(static_cast<std::uint8_t*>(xcb_wait_for_reply(c, seq, &error)));
    std::free(error);
    return reply;
}

std::uint16_t U16(const std::uint8_t* p) {
    std::uint16_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

OtherXKeyboard::OtherXKeyboard(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_) != 0) {
        why_ = "no connection to " + display;
        return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const xcb_query_extension_reply_t* xi = xcb_get_extension_data(conn_, &xinputExtension);
    if (xi == nullptr || xi->present == 0) {
        why_ = "the server lacks XInput";
        return;
    }
    firstEvent_ = xi->first_event;

    std::uint8_t version[8]{};
    version[4] = 2; // major 2, minor 0
    if (!Ask(conn_, kXIQueryVersion, version, sizeof version)) {
        why_ = "the server lacks XInput 2";
        return;
    }
    std::uint8_t query[8]{};
    std::memcpy(query + 4, &kXIAllDevices, 2);
    const auto reply = Ask(conn_, kXIQueryDevice, query, sizeof query);
    if (!reply) {
        why_ = "XIQueryDevice failed";
        return;
    }
    // Reply: 32 bytes, the count at 8; then per device 12 bytes (id, use,
    // attachment, classes, name length, ...), its name padded to 4, its classes.
    std::uint32_t words = 0;
    std::memcpy(&words, reply.get() + 4, 4);
    const std::uint8_t* p = reply.get() + 32;
    const std::uint8_t* end = p + std::size_t{words} * 4;
    const std::uint16_t count = U16(reply.get() + 8);
    for (std::uint16_t i = 0; i < count && p + 12 <= end; ++i) {
        const std::uint16_t id = U16(p), use = U16(p + 2), classes = U16(p + 6), nameLength = U16(p + 8);
        const std::string name(reinterpret_cast<const char*>(p + 12), nameLength);
        p += 12 + ((nameLength + 3u) & ~3u);
        for (std::uint16_t k = 0; k < classes && p + 4 <= end; ++k) p += std::size_t{U16(p + 2)} * 4;
        if (use == kXISlaveKeyboard && name.find("XTEST") == std::string::npos && device_ == 0) {
            device_ = id;
            name_ = name;
        }
    }
    if (device_ == 0) why_ = "the server has no keyboard besides XTest's";
}

OtherXKeyboard::~OtherXKeyboard() {
    xcb_disconnect(conn_);
}

void OtherXKeyboard::fake(std::uint8_t offset, std::uint8_t keycode) {
    xcb_test_fake_input(conn_, static_cast<std::uint8_t>(firstEvent_ + offset), keycode, XCB_CURRENT_TIME, root_, 0, 0,
                        static_cast<std::uint8_t>(device_));
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void OtherXKeyboard::press(std::uint8_t keycode) {
    fake(kDeviceKeyPress, keycode);
}

void OtherXKeyboard::release(std::uint8_t keycode) {
    fake(kDeviceKeyRelease, keycode);
}

} // namespace testsupport
