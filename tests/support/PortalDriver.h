// SPDX-License-Identifier: MIT
// A minimal remote-desktop portal client of the tests' own (sd-bus): a
// keyboard session made, started and fed keysyms without the backend under
// test, so a fault can be told apart as the desktop's or the backend's.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace testsupport {

using namespace std::chrono_literals;

// True when `name` has an owner on the bus at `address`.
bool BusHasName(const std::string& address, const std::string& name);

class PortalDriver {
public:
    // What a request's Response signal carried: 0 granted, 1 cancelled by
    // the user, 2 ended otherwise; the results' plain values as text.
    struct Response {
        std::uint32_t code = 2;
        std::map<std::string, std::string> results;
    };

    // Connects to the bus at `address` ("unix:path=..."); nothing, and why,
    // when it cannot.
    static std::optional<PortalDriver> Connect(const std::string& address, std::string& why);

    PortalDriver(PortalDriver&& other) noexcept;
    PortalDriver& operator=(PortalDriver&& other) noexcept;
    PortalDriver(const PortalDriver&) = delete;
    PortalDriver& operator=(const PortalDriver&) = delete;
    ~PortalDriver();

    // The RemoteDesktop interface's version property; 0 when it is missing.
    std::uint32_t version(std::string& why);
    // CreateSession, SelectDevices (keyboard), Start: true when each was
    // granted within `limit`; each step's answer is in steps().
    bool startKeyboardSession(std::string& why, std::chrono::milliseconds limit = 10s);
    // NotifyKeyboardKeysym; false, and why, when the call failed.
    bool keysym(std::uint32_t keysym, bool pressed, std::string& why);
    // Presses and releases each keysym in turn, `gap` after each event.
    bool type(const std::u32string& keysyms, std::string& why, std::chrono::milliseconds gap = 0ms);
    // Session.Close; the session is gone afterwards.
    void close();

    const std::string& sessionHandle() const { return session_; }
    // The devices Start granted (1 keyboard, 2 pointer, 4 touch).
    std::uint32_t devices() const { return devices_; }
    // From the first call to Start's answer.
    std::chrono::milliseconds startTime() const { return startTime_; }

private:
    explicit PortalDriver(sd_bus* bus);
    bool request(const char* method, const std::string& token, Response& out, std::string& why,
                 std::chrono::steady_clock::time_point deadline, const std::string& sessionArg, std::uint32_t types);

    sd_bus* bus_ = nullptr;
    std::string sender_; // unique name without ':' and with '.' as '_'
    std::string session_;
    std::uint32_t devices_ = 0;
    std::chrono::milliseconds startTime_{0};
    int tokens_ = 0;
};

} // namespace testsupport
