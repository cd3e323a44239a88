// SPDX-License-Identifier: MIT
// The remote-desktop portal's wire over sd-bus: a private connection of the
// backend's own, read only while it waits for an answer or sends a key. No
// call blocks the caller's thread: answers are waited for through the keeper
// (a key's on the connection alone, the window given a round every 10 ms).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "keys/Keyboard.h"
#include "platform/keyboard/portal/PortalSession.h"

namespace keyboard::portal {

class SdBusPortal final : public PortalBus {
public:
    // Connects to the bus (empty: the user's session bus). Raises
    // keys::KeyboardError NoPortal when there is no bus. Each answer is
    // waited for through keepWaiting (none: on the connection alone); a
    // method call's at most callLimit, a request's as long as keepWaiting
    // says so.
    SdBusPortal(const std::string& address, keys::KeepWaiting keepWaiting,
                std::chrono::milliseconds callLimit = std::chrono::seconds(10));
    ~SdBusPortal() override;
    SdBusPortal(const SdBusPortal&) = delete;
    SdBusPortal& operator=(const SdBusPortal&) = delete;

    std::uint32_t version() override;
    std::uint32_t availableDeviceTypes() override;
    std::string uniqueName() override;
    Reply request(const std::string& method, const std::string& session, const Options& options,
                  const std::string& requestPath) override;
    void notifyKeysyms(const std::string& session, std::span<const KeysymEvent> events) override;
    bool closed(const std::string& session) override;
    void close(const std::string& session) override;
    // From now on no answer is waited for: the backend is being given back.
    void stopWaiting();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyboard::portal
