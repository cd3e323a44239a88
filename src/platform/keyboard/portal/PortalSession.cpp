// SPDX-License-Identifier: MIT
#include "platform/keyboard/portal/PortalSession.h"

#include <unistd.h>

#include <algorithm>

#include "keys/Keyboard.h"
#include "platform/log/Log.h"

namespace keyboard::portal {
namespace {

using keys::KeyboardError;

// An absent key and a value of another type both give nothing, so callers handle a malformed
// answer like a missing one.
std::optional<std::string> Text(const Options& options, const std::string& key) {
    const auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    return std::nullopt;
}

std::optional<std::uint32_t> Number(const Options& options, const std::string& key) {
    const auto it = options.find(key);
    if (it == options.end()) return std::nullopt;
    if (const auto* number = std::get_if<std::uint32_t>(&it->second)) return *number;
    return std::nullopt;
}

// Meant for responses other than kSuccess: 1 reads as declined, and whatever else arrives, 2 or an
// unknown code, as ended.
const char* Said(std::uint32_t response) {
    return response == kCancelled ? "the user declined" : "the desktop ended the interaction";
}

} // namespace

// For ":1.42" and token "quilbe77r1" the path ends in "1_42/quilbe77r1". It is worked out before
// the call, because the bus subscribes to it before sending.
std::string RequestPath(const std::string& uniqueName, const std::string& token) {
    std::string sender = uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName;
    std::replace(sender.begin(), sender.end(), '.', '_');
    return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

// Returns only with a started session that includes the keyboard. `tokens` may be null: then no
// grant is loaded or saved.
Session::Session(PortalBus& bus, TokenStore* tokens) : bus_(bus) {
    version_ = bus_.version();
    if (version_ == 0) throw KeyboardError(KeyboardError::Kind::NoPortal, "no remote-desktop portal on the bus");
    // The types are a bit mask: 3 passes, 2 does not.
    if ((bus_.availableDeviceTypes() & kKeyboard) == 0)
        throw KeyboardError(KeyboardError::Kind::NoPortal, "the remote-desktop portal offers no keyboard");

    // Tokens only need to be unique for this connection; the pid keeps them
    // apart in the logs of a portal that serves several of us.
    const std::string stem = "quilbe" + std::to_string(::getpid());
    // handle_ is still empty here, which makes the bus leave the session argument out of this
    // call.
    const Reply created = call("CreateSession", {{"session_handle_token", stem + "s"}});
    if (created.response != kSuccess)
        throw KeyboardError(KeyboardError::Kind::PortalRefused,
                            std::string("creating a remote-desktop session failed: ") + Said(created.response));
    const std::optional<std::string> handle = Text(created.results, "session_handle");
    if (!handle || handle->empty())
        throw KeyboardError(KeyboardError::Kind::Io, "the portal created a session without a handle");
    // From here on call() names this session. The throws above have no handle to close.
    handle_ = *handle;

    // A constructor that throws runs no destructor, so a failure past this point has to close the
    // session here.
    try {
        Options select{{"types", kKeyboard}};
        if (version_ >= 2) {
            select["persist_mode"] = kPersistUntilRevoked;
            if (const std::optional<std::string> token = tokens ? tokens->load() : std::nullopt)
                select["restore_token"] = *token;
        }
        const Reply selected = call("SelectDevices", std::move(select));
        if (selected.response != kSuccess)
            throw KeyboardError(KeyboardError::Kind::PortalRefused,
                                std::string("selecting the keyboard failed: ") + Said(selected.response));

        const Reply started = call("Start", {});
        if (started.response != kSuccess)
            throw KeyboardError(KeyboardError::Kind::PortalRefused,
                                std::string("starting the session failed: ") + Said(started.response));
        // A missing "devices" counts as 0, thus as no keyboard, even though the start itself
        // succeeded.
        if ((Number(started.results, "devices").value_or(0) & kKeyboard) == 0)
            throw KeyboardError(KeyboardError::Kind::PortalRefused, "the session was started without the keyboard");
        // Without a token in the answer the store stays as it was. A save that throws also ends
        // the session.
        if (const std::optional<std::string> token = Text(started.results, "restore_token"); token && tokens)
            tokens->save(*token);
    } catch (...) {
        // What went wrong is the news, not whether the session could be closed.
        closeQuietly();
        throw;
    }
}

Session::~Session() {
    closeQuietly();
}

void Session::closeQuietly() noexcept {
    try {
        // Asking first spares a Close to a session already gone.
        if (!bus_.closed(handle_)) bus_.close(handle_);
    } catch (const std::exception& e) {
        // A portal that refused may have closed it already; it closes a
        // session whose owner has gone anyway.
        logging::Log("keyboard: %s", e.what());
    }
}

// Takes the options by value to add its token. Counting up first numbers the constructor's three
// calls r1, r2 and r3.
Reply Session::call(const std::string& method, Options options) {
    const std::string token = "quilbe" + std::to_string(::getpid()) + "r" + std::to_string(++requests_);
    options["handle_token"] = token;
    // The path must carry the same token as the options, or the wait would listen where no answer
    // comes.
    return bus_.request(method, handle_, options, RequestPath(bus_.uniqueName(), token));
}

void Session::send(std::span<const KeysymEvent> events) {
    // Checked before the empty test, so even an empty send reports a closed session.
    if (bus_.closed(handle_))
        throw KeyboardError(KeyboardError::Kind::PortalClosed, "the desktop closed the remote-desktop session");
    if (!events.empty()) bus_.notifyKeysyms(handle_, events);
}

bool Session::closed() {
    return bus_.closed(handle_);
}

} // namespace keyboard::portal
