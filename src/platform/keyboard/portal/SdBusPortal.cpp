// SPDX-License-Identifier: MIT
// Signals are taken only from the portal's own connection: another program on
// the bus could otherwise answer a request or close the session in its name.
#include "platform/keyboard/portal/SdBusPortal.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "platform/log/Log.h"

namespace keyboard::portal {
namespace {

using keys::KeyboardError;

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
// How often the user interface is kept alive while the desktop asks.
constexpr std::uint64_t kWaitSliceUs = 20'000;

[[noreturn]] void Fail(const std::string& what, int r, const sd_bus_error* error = nullptr) {
    std::string detail = what + ": ";
    detail += error && sd_bus_error_is_set(error)
                  ? std::string(error->name) + " (" + (error->message ? error->message : "") + ")"
                  : std::strerror(-r);
    throw KeyboardError(KeyboardError::Kind::Io, detail, -r);
}

struct ErrorGuard {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

int AppendOptions(sd_bus_message* m, const Options& options) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : options) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
        if (r < 0) return r;
        if (const auto* u = std::get_if<std::uint32_t>(&value)) {
            r = sd_bus_message_append(m, "v", "u", *u);
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            r = sd_bus_message_append(m, "v", "s", s->c_str());
        } else {
            r = sd_bus_message_append(m, "v", "b", static_cast<int>(std::get<bool>(value)));
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The u, s and o values of an a{sv}; others are skipped.
int ReadOptions(sd_bus_message* m, Options& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0) return r;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        const std::string type = contents ? contents : "";
        if (type == "u") {
            std::uint32_t u = 0;
            r = sd_bus_message_read(m, "v", "u", &u);
            out[key] = u;
        } else if (type == "s" || type == "o") {
            const char* s = nullptr;
            r = sd_bus_message_read(m, "v", type.c_str(), &s);
            out[key] = std::string(s ? s : "");
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0) return r;
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

struct SdBusPortal::Impl {
    sd_bus* bus = nullptr;
    keys::KeepWaiting keepWaiting;
    std::uint64_t callLimitUs = 0;
    std::string portalOwner; // the unique name that owns kService
    std::set<std::string> closedSessions;
    std::set<std::string> watchedSessions;
    std::vector<Slot> sessionSlots;

    struct Pending {
        Impl* self = nullptr;
        std::optional<Reply> reply;
        int error = 0;
    };

    ~Impl() {
        sessionSlots.clear();
        if (bus) sd_bus_flush_close_unref(bus);
    }

    bool fromPortal(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        return sender && sender == portalOwner;
    }

    static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* pending = static_cast<Pending*>(data);
        if (!pending->self->fromPortal(m)) return 0;
        Reply reply;
        int r = sd_bus_message_read_basic(m, 'u', &reply.response);
        if (r >= 0) r = ReadOptions(m, reply.results);
        if (r < 0)
            pending->error = r;
        else
            pending->reply = std::move(reply);
        return 0;
    }

    static int onClosed(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        if (!self->fromPortal(m)) return 0;
        const char* path = sd_bus_message_get_path(m);
        if (path) {
            self->closedSessions.insert(path);
            logging::Log("keyboard: the desktop closed the remote-desktop session %s", path);
        }
        return 0;
    }

    // Handles everything that has arrived, without waiting.
    void processPending() {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) Fail("reading from the session bus", r);
    }

    void watch(const std::string& session) {
        if (session.empty() || !watchedSessions.insert(session).second) return;
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_match_signal(bus, &slot, nullptr, session.c_str(), "org.freedesktop.portal.Session",
                                          "Closed", &Impl::onClosed, this);
        if (r < 0) Fail("watching the remote-desktop session", r);
        sessionSlots.emplace_back(slot);
    }
};

SdBusPortal::SdBusPortal(const std::string& address, keys::KeepWaiting keepWaiting, std::chrono::milliseconds callLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->keepWaiting = std::move(keepWaiting);
    impl_->callLimitUs = static_cast<std::uint64_t>(callLimit.count()) * 1000;
    int r;
    if (address.empty()) {
        r = sd_bus_open_user(&impl_->bus);
    } else {
        r = sd_bus_new(&impl_->bus);
        if (r >= 0) r = sd_bus_set_address(impl_->bus, address.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(impl_->bus, 1);
        if (r >= 0) r = sd_bus_start(impl_->bus);
    }
    if (r < 0)
        throw KeyboardError(KeyboardError::Kind::NoPortal,
                            std::string("cannot connect to the session bus: ") + std::strerror(-r), -r);
    sd_bus_set_method_call_timeout(impl_->bus, impl_->callLimitUs);

    // Asking for a property starts the portal through the bus where it does
    // not run yet; only then has it an owner.
    version();
    ErrorGuard e;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &e.error, &reply, "s", kService);
    const Message owned(reply);
    const char* owner = nullptr;
    if (r < 0 || sd_bus_message_read_basic(reply, 's', &owner) < 0 || !owner)
        throw KeyboardError(KeyboardError::Kind::NoPortal, "no desktop portal on the session bus");
    impl_->portalOwner = owner;
}

SdBusPortal::~SdBusPortal() = default;

std::uint32_t SdBusPortal::version() {
    ErrorGuard e;
    std::uint32_t v = 0;
    if (sd_bus_get_property_trivial(impl_->bus, kService, kObject, kInterface, "version", &e.error, 'u', &v) < 0)
        return 0;
    return v;
}

std::uint32_t SdBusPortal::availableDeviceTypes() {
    ErrorGuard e;
    std::uint32_t types = 0;
    if (sd_bus_get_property_trivial(impl_->bus, kService, kObject, kInterface, "AvailableDeviceTypes", &e.error, 'u',
                                    &types) < 0)
        return 0;
    return types;
}

std::string SdBusPortal::uniqueName() {
    const char* name = nullptr;
    if (const int r = sd_bus_get_unique_name(impl_->bus, &name); r < 0) Fail("asking the bus for our name", r);
    return name;
}

Reply SdBusPortal::request(const std::string& method, const std::string& session, const Options& options,
                           const std::string& requestPath) {
    // Subscribed before the call, so that an answer given at once is not missed.
    Impl::Pending pending{impl_.get(), std::nullopt, 0};
    sd_bus_slot* rawSlot = nullptr;
    int r = sd_bus_match_signal(impl_->bus, &rawSlot, nullptr, requestPath.c_str(), "org.freedesktop.portal.Request",
                                "Response", &Impl::onResponse, &pending);
    if (r < 0) Fail("watching the portal's answer", r);
    const Slot slot(rawSlot);

    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_call(impl_->bus, &raw, kService, kObject, kInterface, method.c_str());
    const Message call(raw);
    if (r >= 0 && !session.empty()) r = sd_bus_message_append_basic(raw, 'o', session.c_str());
    if (r >= 0 && method == "Start") r = sd_bus_message_append_basic(raw, 's', "");
    if (r >= 0) r = AppendOptions(raw, options);
    if (r < 0) Fail("building " + method, r);

    // A desktop that refuses may close the session without answering.
    impl_->watch(session);
    ErrorGuard e;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(impl_->bus, raw, impl_->callLimitUs, &e.error, &rawReply);
    const Message reply(rawReply);
    if (r < 0) Fail("calling " + method, r, &e.error);
    const char* handle = nullptr;
    if (sd_bus_message_read_basic(rawReply, 'o', &handle) >= 0 && handle && requestPath != handle)
        logging::Log("keyboard: the portal answers %s at %s, not %s", method.c_str(), handle, requestPath.c_str());

    // Without a keeper (no one to press Stop) the wait is bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(impl_->callLimitUs);
    while (!pending.reply) {
        impl_->processPending();
        if (pending.error < 0) Fail("reading the portal's answer to " + method, pending.error);
        if (pending.reply) break;
        if (impl_->closedSessions.count(session))
            throw KeyboardError(KeyboardError::Kind::PortalRefused, "the desktop closed the session while asking");
        if (impl_->keepWaiting && !impl_->keepWaiting())
            throw KeyboardError(KeyboardError::Kind::Abandoned, "the run ended while the desktop was asking");
        if (!impl_->keepWaiting && std::chrono::steady_clock::now() > deadline)
            Fail("the portal does not answer " + method, -ETIMEDOUT);
        r = sd_bus_wait(impl_->bus, kWaitSliceUs);
        if (r < 0 && r != -EINTR) Fail("waiting for the portal's answer to " + method, r);
    }
    if (method == "CreateSession")
        if (const auto it = pending.reply->results.find("session_handle"); it != pending.reply->results.end())
            if (const auto* s = std::get_if<std::string>(&it->second)) impl_->watch(*s);
    return *pending.reply;
}

void SdBusPortal::notifyKeysym(const std::string& session, std::int32_t keysym, bool pressed) {
    ErrorGuard e;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(impl_->bus, &raw, kService, kObject, kInterface, "NotifyKeyboardKeysym");
    const Message call(raw);
    if (r >= 0) r = sd_bus_message_append_basic(raw, 'o', session.c_str());
    if (r >= 0) r = AppendOptions(raw, {});
    if (r >= 0) r = sd_bus_message_append(raw, "iu", keysym, static_cast<std::uint32_t>(pressed ? 1 : 0));
    if (r < 0) Fail("building a key event", r);
    // Waited for, key by key: the portal then paces us, and a refusal is seen
    // at the key it concerns.
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(impl_->bus, raw, impl_->callLimitUs, &e.error, &reply);
    sd_bus_message_unref(reply);
    if (r < 0) {
        // Whatever the cause (the session closed, the portal gone), the grant
        // is over: the user must start again.
        std::string detail = "the portal takes no more keys: ";
        detail += sd_bus_error_is_set(&e.error) ? e.error.name : std::strerror(-r);
        throw KeyboardError(KeyboardError::Kind::PortalClosed, detail, -r);
    }
}

bool SdBusPortal::closed(const std::string& session) {
    try {
        impl_->processPending();
    } catch (const KeyboardError& e) {
        // A broken connection ends the grant as surely as a Closed signal.
        logging::Log("keyboard: %s", e.what());
        impl_->closedSessions.insert(session);
    }
    return impl_->closedSessions.count(session) > 0;
}

void SdBusPortal::close(const std::string& session) {
    ErrorGuard e;
    const int r = sd_bus_call_method(impl_->bus, kService, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                     &e.error, nullptr, "");
    impl_->closedSessions.insert(session);
    if (r < 0) Fail("closing the remote-desktop session", r, &e.error);
}

} // namespace keyboard::portal
