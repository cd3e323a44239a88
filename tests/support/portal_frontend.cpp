// SPDX-License-Identifier: MIT
// A remote-desktop portal without a desktop, for tests that need a portal of
// version 2 (the one that hands out restore tokens) where the machine's
// frontend is older:
//
//   portal_frontend --log FILE [--version N] [--restore-token TEXT]
//
// Owns org.freedesktop.portal.Desktop on the session bus and answers
// org.freedesktop.portal.RemoteDesktop itself: every request is granted at
// once with the keyboard, and Start hands out TEXT as the restore token
// ("token-1" by default). Each call goes to the log, one line each
// ("CreateSession", "SelectDevices restore_token=<token or none>", "Start",
// "Keysym <keysym> <state>", "Close"). Prints "ready" on standard output once
// the name is owned; ends on SIGTERM and SIGINT.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Answers remote-desktop calls on the session bus from a single sd-event loop. The main function
// fills one Portal from the options, registers the RemoteDesktop vtable with a pointer to it and
// takes the bus name; sd-bus then passes that Portal to each handler as userdata. CreateSession
// adds one bus object per session and keeps its slot until SessionClose or the destructor releases
// it. CreateSession, SelectDevices and Start finish through Answer, which replies with a request
// path and then signals the result on it; key and close calls get a plain empty reply.
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
// Serves both as the offered device types and as the devices granted by Start, so the two cannot
// disagree.
constexpr std::uint32_t kKeyboard = 1;

struct Portal {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    FILE* log = stderr;
    std::uint32_t version = 2;
    std::string restoreToken = "token-1";
    // Keyed by object path. The map owns one reference to each slot, and the object stays on the
    // bus as long as that reference is held.
    std::map<std::string, sd_bus_slot*> sessions;

    // The order matters: slots go while their connection still exists, then the bus is flushed so
    // that queued replies leave, and the event loop it is attached to goes last. Bus and event may
    // still be null after an early return, which sd-bus and sd-event accept.
    ~Portal() {
        for (auto& [path, slot] : sessions) sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        sd_event_unref(event);
        if (log != stderr) std::fclose(log);
    }

    // Flushed per line, and handlers note a call before they reply to it, so a client that has its
    // reply can already find the line in the log.
    void note(const std::string& line) const {
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    }
};

// The sender's part of request and session paths: ":1.42" as "1_42".
std::string SenderPart(sd_bus_message* m) {
    std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
    // Object path elements may hold only letters, digits and underscores, so the colon and the
    // dots have to go.
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return sender;
}

// The string options of an a{sv}; the others skipped.
int ReadTextOptions(sd_bus_message* m, std::map<std::string, std::string>& out) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Entering yields 0 at the end of the array and a negative value on error; both end the loop,
    // and the check after it tells them apart.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        // For a variant, contents is the signature of the value inside, so the type is known
        // before anything is consumed.
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        if (contents && std::string_view(contents) == "s") {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
            // Copied, because the text read belongs to the message. A repeated key keeps its last
            // value.
            out[key] = value;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    // Leaves the array, so that the caller can read on with the argument behind it.
    return sd_bus_message_exit_container(m);
}

int SessionClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Portal*>(userdata);
    p->note("Close");
    // All sessions share one vtable and one userdata; only the path of the call tells which one is
    // meant.
    const std::string path = sd_bus_message_get_path(m);
    const auto it = p->sessions.find(path);
    if (it != p->sessions.end()) {
        // Releasing the slot takes the object off the bus. The entry must go too, or the
        // destructor would release the same slot again.
        sd_bus_slot_unref(it->second);
        p->sessions.erase(it);
    }
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", SessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "a{sv}", 0),
    SD_BUS_VTABLE_END,
};

// Replies with the request's path, then answers on it at once.
template <class Append>
int Answer(sd_bus_message* m, const std::map<std::string, std::string>& options, Append append) {
    // Sender ":1.42" with handle_token "abc" gives
    // /org/freedesktop/portal/desktop/request/1_42/abc; without a token the last element is "t".
    const auto token = options.find("handle_token");
    const std::string request = std::string(kObject) + "/request/" + SenderPart(m) + "/" +
                                (token != options.end() ? token->second : std::string("t"));
    // Sent before the signal on the same connection, so the caller learns the request path first.
    int r = sd_bus_reply_method_return(m, "o", request.c_str());
    if (r < 0) return r;
    sd_bus_message* signal = nullptr;
    r = sd_bus_message_new_signal(sd_bus_message_get_bus(m), &signal, request.c_str(), "org.freedesktop.portal.Request",
                                  "Response");
    // Response code 0 means success. The append callback must then add exactly one a{sv}, the
    // results that complete the signal's arguments.
    if (r >= 0) r = sd_bus_message_append(signal, "u", 0u);
    if (r >= 0) r = append(signal);
    if (r >= 0) r = sd_bus_send(nullptr, signal, nullptr);
    // Runs on every outcome: sending takes its own reference, and unref accepts the null left by a
    // failed creation.
    sd_bus_message_unref(signal);
    return r;
}

int CreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Portal*>(userdata);
    std::map<std::string, std::string> options;
    int r = ReadTextOptions(m, options);
    if (r < 0) return r;
    p->note("CreateSession");
    // Without a session_handle_token the path ends in a slash, which is no valid object path, so
    // registering it fails and the caller gets an error.
    const std::string session =
        std::string(kObject) + "/session/" + SenderPart(m) + "/" + options["session_handle_token"];
    sd_bus_slot* slot = nullptr;
    // Asking for the slot ties the object's lifetime to it rather than to the bus, which is what
    // lets SessionClose remove a single session.
    r = sd_bus_add_object_vtable(p->bus, &slot, session.c_str(), "org.freedesktop.portal.Session", kSessionVtable, p);
    if (r < 0) return r;
    p->sessions[session] = slot;
    return Answer(m, options, [&](sd_bus_message* s) {
        return sd_bus_message_append(s, "a{sv}", 1, "session_handle", "o", session.c_str());
    });
}

int SelectDevices(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Portal*>(userdata);
    const char* session = nullptr;
    int r = sd_bus_message_read(m, "o", &session);
    std::map<std::string, std::string> options;
    // Arguments are read in signature order: the session path has to be consumed before the
    // options can be reached.
    if (r >= 0) r = ReadTextOptions(m, options);
    if (r < 0) return r;
    const auto token = options.find("restore_token");
    p->note("SelectDevices restore_token=" + (token != options.end() ? token->second : std::string("none")));
    // Zero entries still write an empty dictionary, which the signal needs as its second argument.
    return Answer(m, options, [](sd_bus_message* s) { return sd_bus_message_append(s, "a{sv}", 0); });
}

int Start(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* p = static_cast<Portal*>(userdata);
    const char *session = nullptr, *parent = nullptr;
    int r = sd_bus_message_read(m, "os", &session, &parent);
    std::map<std::string, std::string> options;
    if (r >= 0) r = ReadTextOptions(m, options);
    if (r < 0) return r;
    p->note("Start");
    // Capturing by reference is enough, as Answer calls the lambda before it returns.
    return Answer(m, options, [&](sd_bus_message* s) {
        // The 2 counts dictionary entries; each one takes a key, a type string and a value, and
        // must match them exactly because the arguments are variadic.
        return sd_bus_message_append(s, "a{sv}", 2, "devices", "u", kKeyboard, "restore_token", "s",
                                     p->restoreToken.c_str());
    });
}

int NotifyKeysym(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* session = nullptr;
    int r = sd_bus_message_read(m, "o", &session);
    // The options carry nothing used here, but keysym and state lie behind them.
    if (r >= 0) r = sd_bus_message_skip(m, "a{sv}");
    std::int32_t keysym = 0;
    std::uint32_t state = 0;
    if (r >= 0) r = sd_bus_message_read(m, "iu", &keysym, &state);
    if (r < 0) return r;
    // Both numbers are logged in decimal: keysym 97 with state 1 becomes "Keysym 97 1".
    static_cast<Portal*>(userdata)->note("Keysym " + std::to_string(keysym) + " " + std::to_string(state));
    return sd_bus_reply_method_return(m, "");
}

// One getter for both properties: "version" yields the configured number, and the only other one
// registered, AvailableDeviceTypes, yields kKeyboard.
int Property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
    const auto* p = static_cast<const Portal*>(userdata);
    return sd_bus_message_append(reply, "u", std::string_view(property) == "version" ? p->version : kKeyboard);
}

// sd-bus checks a call against these signatures before it runs the handler, so they must change
// together with the reads there. The properties may be marked constant because the options are
// parsed before the object is registered.
const sd_bus_vtable kRemoteDesktopVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", CreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", SelectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", Start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", NotifyKeysym, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Takes the negative errno style of sd-bus results and returns the exit status for main.
int Fail(const char* what, int r) {
    std::fprintf(stderr, "portal_frontend: %s: %s\n", what, std::strerror(-r));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    Portal p;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Every option takes a value, so a last argument standing alone, such as a bare "--log",
        // is a usage error.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: portal_frontend --log FILE [--version N] [--restore-token TEXT]\n");
            return 2;
        }
        if (a == "--log") {
            // Appends, so lines from an earlier run stay in the file.
            p.log = std::fopen(argv[++i], "ae");
            if (!p.log) return Fail(argv[i], -errno);
        } else if (a == "--version") {
            p.version = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--restore-token") {
            p.restoreToken = argv[++i];
        } else {
            std::fprintf(stderr, "portal_frontend: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // sd-event requires a signal to be blocked before a source for it is added.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int r = sd_event_default(&p.event);
    // With no handler given, the signal makes the event loop exit with code 0.
    if (r >= 0) r = sd_event_add_signal(p.event, nullptr, SIGTERM, nullptr, nullptr);
    if (r >= 0) r = sd_event_add_signal(p.event, nullptr, SIGINT, nullptr, nullptr);
    if (r >= 0) r = sd_bus_open_user(&p.bus);
    if (r >= 0) r = sd_bus_attach_event(p.bus, p.event, SD_EVENT_PRIORITY_NORMAL);
    // Losing the bus ends the event loop, so the process does not outlive its session bus.
    if (r >= 0) r = sd_bus_set_exit_on_disconnect(p.bus, 1);
    if (r < 0) return Fail("session bus", r);
    // The object is registered before the name is requested, so whoever sees the name can already
    // call it.
    r = sd_bus_add_object_vtable(p.bus, nullptr, kObject, "org.freedesktop.portal.RemoteDesktop", kRemoteDesktopVtable,
                                 &p);
    // Without flags the request neither queues nor replaces: it fails if another portal owns the
    // name.
    if (r >= 0) r = sd_bus_request_name(p.bus, "org.freedesktop.portal.Desktop", 0);
    if (r < 0) return Fail("org.freedesktop.portal.Desktop", r);
    std::printf("ready\n");
    // Standard output is fully buffered when it is a pipe, and a waiting test would otherwise not
    // see the line.
    std::fflush(stdout);
    r = sd_event_loop(p.event);
    return r < 0 ? Fail("event loop", r) : 0;
}
