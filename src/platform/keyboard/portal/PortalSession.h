// SPDX-License-Identifier: MIT
// The conversation with the remote-desktop portal, apart from its wire so that
// it runs against a recording stand-in: CreateSession, SelectDevices (the
// keyboard only; on version 2 and later persist_mode 2 and the restore token
// kept), Start, the keysyms, and Close.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "platform/keyboard/portal/Keysyms.h"

namespace keyboard::portal {

// The portal's device types and response codes.
inline constexpr std::uint32_t kKeyboard = 1;
inline constexpr std::uint32_t kPersistUntilRevoked = 2;
enum Response : std::uint32_t { kSuccess = 0, kCancelled = 1, kEnded = 2 };

// The values the conversation uses in an a{sv}: u, s and b.
using Value = std::variant<std::uint32_t, std::string, bool>;
using Options = std::map<std::string, Value>;

struct Reply {
    std::uint32_t response = kEnded;
    Options results;
};

// The bus as the conversation needs it. Failures of the wire raise
// keys::KeyboardError (Io, Abandoned).
class PortalBus {
public:
    virtual ~PortalBus() = default;
    // The RemoteDesktop interface's version property; 0 when there is none.
    virtual std::uint32_t version() = 0;
    virtual std::uint32_t availableDeviceTypes() = 0;
    // This connection's unique name (":1.42"), which request paths contain.
    virtual std::string uniqueName() = 0;
    // Calls CreateSession (empty session), SelectDevices or Start, whose answer
    // comes as the Response of the request object at requestPath, and waits
    // for it.
    virtual Reply request(const std::string& method, const std::string& session, const Options& options,
                          const std::string& requestPath) = 0;
    // Sends the events in order, each once the portal answered the one
    // before. Raises PortalClosed when one is refused or unanswered within
    // the limit, Abandoned when its run ended and the portal still does not
    // answer a moment later.
    virtual void notifyKeysyms(const std::string& session, std::span<const KeysymEvent> events) = 0;
    // True once the portal said the session is closed.
    virtual bool closed(const std::string& session) = 0;
    virtual void close(const std::string& session) = 0;
};

// Where the restore token lives between runs.
class TokenStore {
public:
    virtual ~TokenStore() = default;
    virtual std::optional<std::string> load() = 0;
    virtual void save(const std::string& token) = 0;
};

// The path of the request object that a call with handle_token `token` makes.
std::string RequestPath(const std::string& uniqueName, const std::string& token);

// A started remote-desktop session with the keyboard. Raises
// keys::KeyboardError: NoPortal, PortalRefused, PortalClosed, and what the
// bus raises.
class Session {
public:
    Session(PortalBus& bus, TokenStore* tokens);
    // Closes the session unless the portal already did.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Raises PortalClosed once the portal has closed the session.
    void send(std::span<const KeysymEvent> events);
    bool closed();
    std::uint32_t version() const { return version_; }
    const std::string& handle() const { return handle_; }

private:
    Reply call(const std::string& method, Options options);
    void closeQuietly() noexcept;

    PortalBus& bus_;
    std::uint32_t version_ = 0;
    std::string handle_;
    std::uint32_t requests_ = 0;
};

} // namespace keyboard::portal
