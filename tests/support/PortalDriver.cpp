// SPDX-License-Identifier: MIT
#include "PortalDriver.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

// Acts as a client of the portal's RemoteDesktop interface over a private sd-bus connection.
// Connect opens the bus, startKeyboardSession then runs CreateSession, SelectDevices and Start
// through request(), and the session handle kept from the first is what keysym(), type() and
// close() work on. Everything blocks on the calling thread: a Response signal is handled only
// while request() processes the bus.
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
// Five seconds for the direct reply to a method call. The later Response, which may wait for a
// user, is bounded by the caller's deadline instead.
constexpr std::uint64_t kCallUsec = 5'000'000;

using Clock = std::chrono::steady_clock;

// Takes either sign, since sd-bus returns negated errno values: -2 and 2 give the same text.
std::string Errno(int r) {
    return std::strerror(r < 0 ? -r : r);
}

// The error's text after a failed call, and the error freed.
std::string Take(sd_bus_error& error, int r) {
    // Prefers the message, then the error's name, then the errno text. The string is a copy,
    // because freeing the error frees its texts.
    std::string text = error.message ? error.message : (error.name ? error.name : Errno(r));
    sd_bus_error_free(&error);
    return text;
}

// Lives on the stack of request() and is filled by OnResponse through the userdata pointer, so the
// match must be dropped before it goes out of scope.
struct Waiting {
    bool done = false;
    PortalDriver::Response response;
};

// The a{sv} of a Response as text for the plain types; others are skipped.
int ReadResults(sd_bus_message* m, std::map<std::string, std::string>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering gives 1 for each further pair, 0 at the end of the array and a negative value on
    // error, which is why r is checked again after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        // The variant's type must be known before reading it. An unwanted one still has to be
        // skipped, as a container can be left only once its contents are consumed.
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        const std::string type = contents ? contents : "";
        if (type == "s" || type == "o") {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", type.c_str(), &value)) < 0) return r;
            out[key] = value ? value : "";
        } else if (type == "u") {
            std::uint32_t value = 0;
            if ((r = sd_bus_message_read(m, "v", "u", &value)) < 0) return r;
            // Numbers are kept as decimal text, so devices = 1 is stored as "1";
            // startKeyboardSession turns it back.
            out[key] = std::to_string(value);
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int OnResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* waiting = static_cast<Waiting*>(userdata);
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) >= 0) {
        waiting->response.code = code;
        ReadResults(m, waiting->response.results);
    }
    // Set even when the message could not be read, so that request() stops waiting.
    waiting->done = true;
    return 0;
}

} // namespace

bool BusHasName(const std::string& address, const std::string& name) {
    sd_bus* bus = nullptr;
    // Each step runs only if all before it succeeded, and the cleanup below accepts null pointers.
    // A failed connection gives false, just like a name without an owner.
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    int owned = 0;
    sd_bus_message* reply = nullptr;
    if (r >= 0)
        r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", name.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0 && owned;
}

std::optional<PortalDriver> PortalDriver::Connect(const std::string& address, std::string& why) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    const char* unique = nullptr;
    // Asking for the unique name completes the handshake with the bus daemon, so a refused
    // connection shows up here rather than at the first portal call.
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        why = "cannot connect to " + address + ": " + Errno(r);
        sd_bus_unref(bus);
        return std::nullopt;
    }
    // The driver owns the connection from here on and closes it in its destructor.
    PortalDriver driver(bus);
    // ":1.42" -> "1_42", as request paths spell the sender.
    for (const char* c = unique + 1; *c; ++c) driver.sender_ += *c == '.' ? '_' : *c;
    return driver;
}

PortalDriver::PortalDriver(sd_bus* bus) : bus_(bus) {}

PortalDriver::PortalDriver(PortalDriver&& other) noexcept {
    *this = std::move(other);
}

PortalDriver& PortalDriver::operator=(PortalDriver&& other) noexcept {
    if (this != &other) {
        // The old session is closed while its connection still exists. The exchanges below leave
        // `other` with no bus and no session, so its destructor does not end what has moved here.
        close();
        sd_bus_flush_close_unref(bus_);
        bus_ = std::exchange(other.bus_, nullptr);
        sender_ = std::move(other.sender_);
        session_ = std::exchange(other.session_, {});
        devices_ = other.devices_;
        startTime_ = other.startTime_;
        // The counter moves along with the connection, so tokens already used on it are not used
        // again.
        tokens_ = other.tokens_;
    }
    return *this;
}

PortalDriver::~PortalDriver() {
    // Must come before the bus is released, as Close is sent over it.
    close();
    sd_bus_flush_close_unref(bus_);
}

std::uint32_t PortalDriver::version(std::string& why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::uint32_t v = 0;
    const int r = sd_bus_get_property_trivial(bus_, kPortal, kPath, kRemoteDesktop, "version", &error, 'u', &v);
    if (r < 0) {
        why = Take(error, r);
        return 0;
    }
    return v;
}

// Calls `method` with a handle token and waits for its Response: the match
// is in place before the call, so an answer given at once is not missed.
bool PortalDriver::request(const char* method, const std::string& token, Response& out, std::string& why,
                           Clock::time_point deadline, const std::string& sessionArg, std::uint32_t types) {
    // The portal builds the request's path from sender and token, so it is known before the call:
    // sender 1_42 and token quilbe_test_77_1 give
    // /org/freedesktop/portal/desktop/request/1_42/quilbe_test_77_1.
    const std::string path = std::string(kPath) + "/request/" + sender_ + "/" + token;
    Waiting waiting;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_, &slot, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                OnResponse, &waiting);
    if (r < 0) {
        why = std::string("cannot watch the request: ") + Errno(r);
        return false;
    }
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(bus_, &m, kPortal, kPath, kRemoteDesktop, method);
    const std::string name = method;
    // The arguments differ by method: CreateSession takes only the options, SelectDevices the
    // session and the options, and Start has a parent window string between those two.
    if (r >= 0 && name != "CreateSession") r = sd_bus_message_append(m, "o", sessionArg.c_str());
    if (r >= 0 && name == "Start") r = sd_bus_message_append(m, "s", "");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "handle_token", "s", token.c_str());
    if (r >= 0 && name == "CreateSession")
        r = sd_bus_message_append(m, "{sv}", "session_handle_token", "s", ("s" + token).c_str());
    if (r >= 0 && name == "SelectDevices") r = sd_bus_message_append(m, "{sv}", "types", "u", types);
    if (r >= 0) r = sd_bus_message_close_container(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Signals that arrive during this call are queued by sd-bus and reach OnResponse in the loop
    // below.
    if (r >= 0) r = sd_bus_call(bus_, m, kCallUsec, &error, &reply);
    sd_bus_message_unref(m);
    sd_bus_message_unref(reply);
    if (r < 0) {
        why = std::string(method) + ": " + Take(error, r);
        sd_bus_slot_unref(slot);
        return false;
    }
    // A positive result means there may be more to handle, so it goes round at once. Only at 0
    // does it sleep, for no longer than the time left; a wakeup of any kind leads back to
    // processing.
    while (!waiting.done) {
        r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
    }
    // Dropped on success and failure alike, because the match points at `waiting`.
    sd_bus_slot_unref(slot);
    if (!waiting.done) {
        why = std::string(method) + ": no answer" + (r < 0 ? ": " + Errno(r) : " in time");
        return false;
    }
    out = std::move(waiting.response);
    // 0 is the portal's only success; a refusal comes as another code. `out` is filled in either
    // case.
    if (out.code != 0) {
        why = std::string(method) + " answered " + std::to_string(out.code);
        return false;
    }
    return true;
}

bool PortalDriver::startKeyboardSession(std::string& why, std::chrono::milliseconds limit) {
    const auto started = Clock::now();
    // One deadline for all three steps: with a limit of 10 s, a CreateSession that took 4 s leaves
    // 6 s for the other two.
    const auto deadline = started + limit;
    const std::string base = "quilbe_test_" + std::to_string(::getpid()) + "_";
    Response created;
    if (!request("CreateSession", base + std::to_string(++tokens_), created, why, deadline, {}, 0)) return false;
    // Stored at once, so close() can end the session even if a later step fails. A missing key
    // yields an empty string, caught by the next check.
    session_ = created.results["session_handle"];
    if (session_.empty()) {
        why = "CreateSession gave no session handle";
        return false;
    }
    Response selected;
    if (!request("SelectDevices", base + std::to_string(++tokens_), selected, why, deadline, session_, 1)) return false;
    Response begun;
    if (!request("Start", base + std::to_string(++tokens_), begun, why, deadline, session_, 0)) return false;
    // A Start without "devices" in its results counts as 0, no device granted.
    devices_ = static_cast<std::uint32_t>(std::stoul(begun.results.count("devices") ? begun.results["devices"] : "0"));
    startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return true;
}

bool PortalDriver::keysym(std::uint32_t keysym, bool pressed, std::string& why) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The 0 is the length of the empty options array, not a value of its own. The state is 1 for
    // pressed and 0 for released.
    const int r = sd_bus_call_method(bus_, kPortal, kPath, kRemoteDesktop, "NotifyKeyboardKeysym", &error, &reply,
                                     "oa{sv}iu", session_.c_str(), 0, static_cast<std::int32_t>(keysym),
                                     static_cast<std::uint32_t>(pressed ? 1 : 0));
    sd_bus_message_unref(reply);
    if (r < 0) {
        why = "NotifyKeyboardKeysym: " + Take(error, r);
        return false;
    }
    return true;
}

// Each key is released before the next is pressed, and the gap follows every event: two keysyms
// with a gap of 5 ms make four events and 20 ms of sleep. The first failure ends the typing.
bool PortalDriver::type(const std::u32string& keysyms, std::string& why, std::chrono::milliseconds gap) {
    for (const char32_t k : keysyms) {
        for (const bool pressed : {true, false}) {
            if (!keysym(static_cast<std::uint32_t>(k), pressed, why)) return false;
            if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
    }
    return true;
}

// Does nothing without a bus or session, so repeated calls are harmless. An error from Close is
// dropped, since the portal may already be gone, and the handle is forgotten either way.
void PortalDriver::close() {
    if (!bus_ || session_.empty()) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_call_method(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close", &error, nullptr, "");
    sd_bus_error_free(&error);
    session_.clear();
}

} // namespace testsupport
