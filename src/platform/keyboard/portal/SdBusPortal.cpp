// SPDX-License-Identifier: MIT
// Signals are taken only from the portal's own connection (and the bus's own
// from the bus): another program on the bus could otherwise answer a request
// or close the session in its name.
//
// No call blocks: each is sent, and its answer is waited for through the
// keeper, which keeps the window alive and wakes when the connection can be
// read; only the call limit bounds a wait for an answer. A key's answer,
// mostly there within a millisecond, is waited for on the connection alone
// while the window had its round within 10 ms: a round through the window's
// loop per key doubled our system calls per key.
#include "platform/keyboard/portal/SdBusPortal.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "platform/log/Log.h"

namespace keyboard::portal {
namespace {

using keys::KeyboardError;

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusObject = "/org/freedesktop/DBus";
// The portal's backends (the desktop's own part, which does the work): their
// names, and the interface of the one that serves the remote desktop.
constexpr const char* kBackends = "org.freedesktop.impl.portal.";
constexpr const char* kBackendInterface = "org.freedesktop.impl.portal.RemoteDesktop";
// The longest single wait while nothing else bounds it.
constexpr std::int32_t kLongestWaitMs = 1000;
// How long a key's answer is still awaited once its run has ended (the text
// in hand is still typed while the portal answers), and in what steps.
constexpr std::chrono::milliseconds kAfterRunEnded{500};
constexpr std::int32_t kAfterRunEndedStepMs = 20;
// A key's answer mostly comes within a millisecond: it is waited for on the
// connection alone, sparing the window's loop a round per key, while the
// keeper had the window within this long.
constexpr std::chrono::milliseconds kKeeperEvery{10};

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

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
    std::chrono::microseconds callLimit{0};
    // False once the backend is being given back: nothing is waited for.
    bool waiting = true;
    std::string portalOwner; // the unique name that owns kService
    // The backends that serve the remote desktop, watched since the session
    // started.
    std::set<std::string> backends;
    // The frontend or a serving backend left the bus: every session is over.
    bool portalGone = false;
    std::set<std::string> closedSessions;
    std::set<std::string> watchedSessions;
    std::vector<Slot> slots;
    // When the keeper last had the window.
    Clock::time_point kept;

    // The answer to one call.
    struct Call {
        Message reply;
    };
    struct Pending {
        Impl* self = nullptr;
        std::optional<Reply> reply;
        int error = 0;
    };
    enum class Waited { Done, Abandoned, TimedOut };

    ~Impl() {
        slots.clear();
        if (bus) sd_bus_flush_close_unref(bus);
    }

    bool fromPortal(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        return sender && sender == portalOwner;
    }

    static int onReply(sd_bus_message* m, void* data, sd_bus_error*) {
        static_cast<Call*>(data)->reply.reset(sd_bus_message_ref(m));
        return 0;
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

    // A frontend or backend that leaves takes its sessions with it, whether
    // or not it could say so.
    static int onNameOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<Impl*>(data);
        const char* sender = sd_bus_message_get_sender(m);
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (!sender || std::strcmp(sender, kBus) != 0 || sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
            return 0;
        const bool frontend =
            std::strcmp(name, kService) == 0 && !self->portalOwner.empty() && self->portalOwner == oldOwner;
        if ((frontend || self->backends.count(name)) && !self->portalGone) {
            self->portalGone = true;
            logging::Log("keyboard: the portal's %s %s left the session bus", frontend ? "frontend" : "backend", name);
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

    // Waits until `done`, the deadline, or the keeper gives up. The keeper
    // wakes when the connection can be read; without one (no window, or the
    // backend being given back) the connection alone is waited on. Given
    // `afterEnd`, a wait whose run has ended goes on that long before it is
    // given up, still keeping the window alive. `direct`: waited on the
    // connection alone while the keeper had the window within kKeeperEvery.
    Waited waitFor(const std::function<bool()>& done, Clock::time_point deadline,
                   std::optional<std::chrono::milliseconds> afterEnd = std::nullopt, bool direct = false) {
        // When the keeper first said the run has ended.
        Clock::time_point endedAt = kNever;
        for (;;) {
            processPending();
            if (done()) return Waited::Done;
            const auto now = Clock::now();
            if (now >= deadline) return Waited::TimedOut;
            if (direct && now < kept + kKeeperEvery) {
                const auto us =
                    std::chrono::ceil<std::chrono::microseconds>(std::min(kept + kKeeperEvery, deadline) - now);
                const int r = sd_bus_wait(bus, static_cast<std::uint64_t>(us.count()));
                if (r < 0 && r != -EINTR) Fail("waiting for the portal", r);
                continue;
            }
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            ms = std::min<decltype(ms)>(ms, endedAt != kNever ? kAfterRunEndedStepMs : kLongestWaitMs);
            // A message the socket did not take at once is written as it drains.
            if (sd_bus_get_events(bus) & POLLOUT) ms = std::min<decltype(ms)>(ms, 5);
            if (!keepWaiting || !waiting) {
                const int r = sd_bus_wait(bus, static_cast<std::uint64_t>(ms) * 1000);
                if (r < 0 && r != -EINTR) Fail("waiting for the portal", r);
                continue;
            }
            const bool wanted = keepWaiting(sd_bus_get_fd(bus), static_cast<std::int32_t>(ms));
            kept = Clock::now();
            if (wanted) {
                endedAt = kNever;
                continue;
            }
            if (!afterEnd) return Waited::Abandoned;
            if (endedAt == kNever) endedAt = now;
            if (Clock::now() - endedAt >= *afterEnd) return Waited::Abandoned;
            // The keeper returns at once now: the connection paces the passes.
            const int r = sd_bus_wait(bus, static_cast<std::uint64_t>(kAfterRunEndedStepMs) * 1000);
            if (r < 0 && r != -EINTR) Fail("waiting for the portal", r);
        }
    }

    Clock::time_point callDeadline() const { return Clock::now() + callLimit; }

    // Sends the call and waits for its answer (an error too), within the call
    // limit. Raises Abandoned when the keeper gives up, Io past the limit.
    Message call(sd_bus_message* m, const std::string& what) {
        Call answer;
        sd_bus_slot* raw = nullptr;
        const int r =
            sd_bus_call_async(bus, &raw, m, &Impl::onReply, &answer, static_cast<std::uint64_t>(callLimit.count()));
        if (r < 0) Fail(what, r);
        const Slot slot(raw);
        switch (waitFor([&] { return answer.reply != nullptr; }, callDeadline())) {
        case Waited::Done: return std::move(answer.reply);
        case Waited::Abandoned:
            throw KeyboardError(KeyboardError::Kind::Abandoned, "the run ended while the desktop was asking");
        case Waited::TimedOut: break;
        }
        Fail("the portal does not answer: " + what, -ETIMEDOUT);
    }

    // A call whose error answer raises Io.
    Message callOrFail(sd_bus_message* m, const std::string& what) {
        Message reply = call(m, what);
        if (const sd_bus_error* e = sd_bus_message_get_error(reply.get()))
            Fail(what, -sd_bus_message_get_errno(reply.get()), e);
        return reply;
    }

    Message newCall(const char* destination, const char* path, const char* interface, const char* member) {
        sd_bus_message* raw = nullptr;
        const int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
        if (r < 0) Fail(std::string("building ") + member, r);
        return Message(raw);
    }

    // A u property; nothing when the call was answered with an error.
    std::optional<std::uint32_t> property(const char* destination, const char* interface, const char* name) {
        Message get = newCall(destination, kObject, "org.freedesktop.DBus.Properties", "Get");
        int r = sd_bus_message_append(get.get(), "ss", interface, name);
        if (r < 0) Fail("building Get", r);
        const Message reply = call(get.get(), std::string("the property ") + name);
        std::uint32_t value = 0;
        if (sd_bus_message_is_method_error(reply.get(), nullptr) ||
            sd_bus_message_read(reply.get(), "v", "u", &value) < 0)
            return std::nullopt;
        return value;
    }

    void match(const std::string& rule, sd_bus_message_handler_t callback, void* data) {
        sd_bus_slot* slot = nullptr;
        // Sent before any later call, so in place before its answer comes.
        const int r = sd_bus_add_match_async(bus, &slot, rule.c_str(), callback, nullptr, data);
        if (r < 0) Fail("watching the portal", r);
        slots.emplace_back(slot);
    }

    void watch(const std::string& session) {
        if (session.empty() || !watchedSessions.insert(session).second) return;
        match("type='signal',path='" + session + "',interface='org.freedesktop.portal.Session',member='Closed'",
              &Impl::onClosed, this);
    }

    // The backends that serve the remote desktop now: those of the portal's
    // backends that show its interface. One that does not answer is not
    // counted; what it would have said cannot be seen.
    void watchBackends() {
        match(std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                  "',member='NameOwnerChanged',arg0namespace='" +
                  std::string(kBackends).substr(0, std::strlen(kBackends) - 1) + "'",
              &Impl::onNameOwnerChanged, this);
        Message list = newCall(kBus, kBusObject, kBus, "ListNames");
        const Message names = callOrFail(list.get(), "ListNames");
        std::vector<std::string> candidates;
        int r = sd_bus_message_enter_container(names.get(), 'a', "s");
        const char* name = nullptr;
        while (r >= 0 && (r = sd_bus_message_read_basic(names.get(), 's', &name)) > 0)
            if (std::string_view(name).starts_with(kBackends)) candidates.emplace_back(name);
        // Asked all at once, so a backend that hangs delays none of the others.
        std::vector<Call> answers(candidates.size());
        std::vector<Slot> pending;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            Message get = newCall(candidates[i].c_str(), kObject, "org.freedesktop.DBus.Properties", "Get");
            sd_bus_slot* raw = nullptr;
            r = sd_bus_message_append(get.get(), "ss", kBackendInterface, "AvailableDeviceTypes");
            if (r >= 0)
                r = sd_bus_call_async(bus, &raw, get.get(), &Impl::onReply, &answers[i],
                                      static_cast<std::uint64_t>(callLimit.count()));
            if (r < 0) Fail("asking the portal's backends", r);
            pending.emplace_back(raw);
        }
        const auto all = [&] {
            return std::all_of(answers.begin(), answers.end(), [](const Call& c) { return c.reply != nullptr; });
        };
        if (waitFor(all, callDeadline()) == Waited::Abandoned)
            throw KeyboardError(KeyboardError::Kind::Abandoned, "the run ended while the desktop was asking");
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (!answers[i].reply) {
                logging::Log("keyboard: the portal's backend %s does not answer", candidates[i].c_str());
            } else if (!sd_bus_message_is_method_error(answers[i].reply.get(), nullptr)) {
                backends.insert(candidates[i]);
                logging::Log("keyboard: the portal's backend %s serves the remote desktop", candidates[i].c_str());
            }
        }
    }
};

SdBusPortal::SdBusPortal(const std::string& address, keys::KeepWaiting keepWaiting, std::chrono::milliseconds callLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->keepWaiting = std::move(keepWaiting);
    impl_->callLimit = callLimit;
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

    impl_->match(std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                     "',member='NameOwnerChanged',arg0='" + kService + "'",
                 &Impl::onNameOwnerChanged, impl_.get());
    // Asking for a property starts the portal through the bus where it does
    // not run yet; only then has it an owner.
    version();
    Message ask = impl_->newCall(kBus, kBusObject, kBus, "GetNameOwner");
    r = sd_bus_message_append_basic(ask.get(), 's', kService);
    if (r < 0) Fail("building GetNameOwner", r);
    const Message reply = impl_->call(ask.get(), "GetNameOwner");
    const char* owner = nullptr;
    if (sd_bus_message_is_method_error(reply.get(), nullptr) ||
        sd_bus_message_read_basic(reply.get(), 's', &owner) < 0 || !owner)
        throw KeyboardError(KeyboardError::Kind::NoPortal, "no desktop portal on the session bus");
    impl_->portalOwner = owner;
}

SdBusPortal::~SdBusPortal() = default;

std::uint32_t SdBusPortal::version() {
    return impl_->property(kService, kInterface, "version").value_or(0);
}

std::uint32_t SdBusPortal::availableDeviceTypes() {
    return impl_->property(kService, kInterface, "AvailableDeviceTypes").value_or(0);
}

std::string SdBusPortal::uniqueName() {
    const char* name = nullptr;
    if (const int r = sd_bus_get_unique_name(impl_->bus, &name); r < 0) Fail("asking the bus for our name", r);
    return name;
}

void SdBusPortal::stopWaiting() {
    impl_->waiting = false;
}

Reply SdBusPortal::request(const std::string& method, const std::string& session, const Options& options,
                           const std::string& requestPath) {
    // Subscribed before the call, so that an answer given at once is not missed.
    Impl::Pending pending{impl_.get(), std::nullopt, 0};
    sd_bus_slot* rawSlot = nullptr;
    int r =
        sd_bus_match_signal_async(impl_->bus, &rawSlot, nullptr, requestPath.c_str(), "org.freedesktop.portal.Request",
                                  "Response", &Impl::onResponse, nullptr, &pending);
    if (r < 0) Fail("watching the portal's answer", r);
    const Slot slot(rawSlot);

    Message call = impl_->newCall(kService, kObject, kInterface, method.c_str());
    r = 0;
    if (!session.empty()) r = sd_bus_message_append_basic(call.get(), 'o', session.c_str());
    if (r >= 0 && method == "Start") r = sd_bus_message_append_basic(call.get(), 's', "");
    if (r >= 0) r = AppendOptions(call.get(), options);
    if (r < 0) Fail("building " + method, r);

    // A desktop that refuses may close the session without answering.
    impl_->watch(session);
    const Message reply = impl_->callOrFail(call.get(), "calling " + method);
    const char* handle = nullptr;
    if (sd_bus_message_read_basic(reply.get(), 'o', &handle) >= 0 && handle && requestPath != handle)
        logging::Log("keyboard: the portal answers %s at %s, not %s", method.c_str(), handle, requestPath.c_str());

    // The user may take long to answer the desktop: only a wait that no one
    // can end (no keeper) is bounded.
    const auto deadline = impl_->keepWaiting ? Clock::time_point::max() : impl_->callDeadline();
    const Impl::Waited waited = impl_->waitFor(
        [&] { return pending.reply || pending.error < 0 || impl_->closedSessions.count(session) || impl_->portalGone; },
        deadline);
    if (waited == Impl::Waited::Abandoned)
        throw KeyboardError(KeyboardError::Kind::Abandoned, "the run ended while the desktop was asking");
    if (waited == Impl::Waited::TimedOut) Fail("the portal does not answer " + method, -ETIMEDOUT);
    if (pending.error < 0) Fail("reading the portal's answer to " + method, pending.error);
    if (!pending.reply) {
        if (impl_->portalGone)
            throw KeyboardError(KeyboardError::Kind::PortalRefused, "the portal left the bus while the desktop asked");
        throw KeyboardError(KeyboardError::Kind::PortalRefused, "the desktop closed the session while asking");
    }
    if (method == "CreateSession")
        if (const auto it = pending.reply->results.find("session_handle"); it != pending.reply->results.end())
            if (const auto* s = std::get_if<std::string>(&it->second)) impl_->watch(*s);
    if (method == "Start" && pending.reply->response == kSuccess) impl_->watchBackends();
    return *pending.reply;
}

void SdBusPortal::notifyKeysyms(const std::string& session, std::span<const KeysymEvent> events) {
    for (const KeysymEvent& event : events) {
        Message call = impl_->newCall(kService, kObject, kInterface, "NotifyKeyboardKeysym");
        // No options: an empty a{sv}.
        const int r =
            sd_bus_message_append(call.get(), "oa{sv}iu", session.c_str(), 0, static_cast<std::int32_t>(event.keysym),
                                  static_cast<std::uint32_t>(event.pressed ? 1 : 0));
        if (r < 0) Fail("building a key event", r);
        if (!impl_->waiting) {
            int sent = sd_bus_message_set_expect_reply(call.get(), 0);
            if (sent >= 0) sent = sd_bus_send(impl_->bus, call.get(), nullptr);
            if (sent < 0) Fail("sending a key event", sent);
            continue;
        }
        // Each key's answer is awaited before the next goes: the portal may
        // handle calls in parallel, and only so do they keep their order. A
        // refusal is seen at the key it concerns.
        std::string failure;
        try {
            Impl::Call answer;
            sd_bus_slot* raw = nullptr;
            const int sent = sd_bus_call_async(impl_->bus, &raw, call.get(), &Impl::onReply, &answer,
                                               static_cast<std::uint64_t>(impl_->callLimit.count()));
            if (sent < 0) Fail("sending a key event", sent);
            const Slot slot(raw);
            switch (
                impl_->waitFor([&] { return answer.reply != nullptr; }, impl_->callDeadline(), kAfterRunEnded, true)) {
            case Impl::Waited::Done:
                if (const sd_bus_error* e = sd_bus_message_get_error(answer.reply.get())) failure = e->name;
                break;
            case Impl::Waited::TimedOut: failure = "no answer"; break;
            case Impl::Waited::Abandoned:
                throw KeyboardError(KeyboardError::Kind::Abandoned,
                                    "the run ended while the portal did not answer a key");
            }
        } catch (const KeyboardError& e) {
            if (e.kind() == KeyboardError::Kind::Abandoned) throw;
            failure = e.what();
        }
        if (failure.empty()) continue;
        // Whatever the cause (the session closed, the portal gone or mute),
        // the grant is over: the user must start again.
        impl_->closedSessions.insert(session);
        throw KeyboardError(KeyboardError::Kind::PortalClosed, "the portal takes no more keys: " + failure);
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
    return impl_->portalGone || impl_->closedSessions.count(session) > 0;
}

void SdBusPortal::close(const std::string& session) {
    // Not waited for: the session is given back whatever the portal says,
    // and it closes a session whose owner has gone anyway.
    impl_->closedSessions.insert(session);
    Message call = impl_->newCall(kService, session.c_str(), "org.freedesktop.portal.Session", "Close");
    int r = sd_bus_message_set_expect_reply(call.get(), 0);
    if (r >= 0) r = sd_bus_send(impl_->bus, call.get(), nullptr);
    if (r < 0) Fail("closing the remote-desktop session", r);
}

} // namespace keyboard::portal
