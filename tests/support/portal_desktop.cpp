// SPDX-License-Identifier: MIT
// The desktop's side of the remote-desktop portal for the tests, in two modes.
//
//   portal_desktop locale1 LAYOUT [VARIANT [MODEL [OPTIONS]]]
//     Owns org.freedesktop.locale1 on the system bus (DBUS_SYSTEM_BUS_ADDRESS)
//     and answers its X11 keyboard properties: where mutter takes its layout.
//
//   portal_desktop remote-desktop --name NAME --log FILE [--refuse]
//                  [--devices N] [--start-delay MS]
//     Owns NAME on the session bus and implements
//     org.freedesktop.impl.portal.RemoteDesktop for the real portal frontend:
//     it approves without asking (or refuses, with --refuse), and forwards the
//     keysyms to mutter's own org.gnome.Mutter.RemoteDesktop, as the desktop's
//     backend does once its dialog was answered. Every request goes to the log,
//     one line each, so a test sees what the portal was asked. SIGUSR1 ends
//     every session from the desktop's side.
//
//   portal_desktop frontend --log FILE [--mute] [--no-create-reply]
//                  [--answer-keys N] [--key-delay MS] [--backend NAME]
//                  [--version N] [--restore-token TEXT]
//     Stands in for the portal frontend itself (org.freedesktop.portal.Desktop,
//     RemoteDesktop version 1 unless --version says otherwise) on the session
//     bus, granting every request with the keyboard at once, for the wire's
//     faults and for what a newer portal than the machine's asks of a client.
//     From version 2 on, Start hands out TEXT as the restore token ("token-1"
//     by default) and SelectDevices is logged as "SelectDevices
//     restore_token=<token or none>".
//     --mute answers nothing at all, --no-create-reply never returns from
//     CreateSession, --answer-keys N leaves every key call after the first N
//     unanswered, --key-delay MS answers each key call that much later. With
//     --backend it also owns NAME as the backend that serves
//     the remote desktop; SIGUSR2 gives that name up, as a crashed backend
//     does. SIGUSR1 closes every session from the desktop's side.
//
// All print "ready" on standard output once their name is owned.
#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Mutter gives its bus name and the interface of its main object the same string, so
// StartMutterSession passes this constant in both places.
constexpr const char* kMutterName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kImplSession = "org.freedesktop.impl.portal.Session";

// Portal responses.
constexpr std::uint32_t kSuccess = 0;
// Answered for a start that --refuse turns down, and for one whose session was closed while the
// start was waiting. kFailed stands for a step that broke, such as a call to mutter.
constexpr std::uint32_t kCancelled = 1;
constexpr std::uint32_t kFailed = 2;

void Usage() {
    std::fprintf(stderr, "usage: portal_desktop locale1 LAYOUT [VARIANT [MODEL [OPTIONS]]]\n"
                         "       portal_desktop remote-desktop --name NAME --log FILE [--refuse] [--devices N]"
                         " [--start-delay MS]\n"
                         "       portal_desktop frontend --log FILE [--mute] [--no-create-reply] [--answer-keys N]"
                         " [--key-delay MS] [--backend NAME] [--version N] [--restore-token TEXT]\n");
}

// Takes the negative errno that sd-bus and sd-event return, hence the sign change before strerror.
// Callers with a plain errno must negate it first. The result is the exit status 1; wrong
// arguments give 2 instead.
int Fail(const char* what, int r) {
    std::fprintf(stderr, "portal_desktop: %s: %s\n", what, std::strerror(-r));
    return 1;
}

// An event loop that ends on SIGTERM and SIGINT, and its bus attached.
struct Loop {
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    // Flushing first lets queued replies and signals still leave the process. Both calls accept
    // null, so a Loop whose init failed halfway, or was not called, can be destroyed too.
    ~Loop() {
        sd_bus_flush_close_unref(bus);
        sd_event_unref(event);
    }
    // Returns a negative errno on failure. The signals must be blocked before sd-event gets them:
    // it reads them through a signalfd and refuses a signal that is not blocked. SIGUSR1 is
    // blocked here for every mode, but its handler is added by the modes that use it; in locale1
    // mode it just stays pending.
    int init(bool system) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGUSR1);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
        int r = sd_event_default(&event);
        if (r < 0) return r;
        // A null callback makes sd-event leave the loop with the exit code given as userdata, here
        // 0, so SIGTERM and SIGINT count as a normal end.
        if ((r = sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr)) < 0) return r;
        if ((r = sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr)) < 0) return r;
        r = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
        if (r < 0) return r;
        if ((r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) return r;
        // The bus going away ends the loop: nothing is left to serve.
        return sd_bus_set_exit_on_disconnect(bus, 1);
    }
    int run(const char* name) {
        // Call this last, after objects, filters and signal handlers are in place: as soon as the
        // name is owned, clients can call. With flags 0 a name that is already taken gives an
        // error instead of a place in the queue, so "ready" is not printed for a name we do not
        // have.
        const int r = sd_bus_request_name(bus, name, 0);
        if (r < 0) return r;
        std::printf("ready\n");
        // Standard output is usually a pipe in a test, which is fully buffered; without the flush
        // the waiting test would not see the line while the loop runs.
        std::fflush(stdout);
        return sd_event_loop(event);
    }
};

// ---- locale1 ---------------------------------------------------------------

struct Locale {
    std::string layout, variant, model, options;
};

int StringProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                   sd_bus_error*) {
    // One getter serves all the string properties and picks the value by property name. The two
    // VConsole properties match none of the names and give an empty string. The temporary made for
    // them lives as long as the reference bound to it, so c_str() is still valid in the append.
    const auto* l = static_cast<const Locale*>(userdata);
    const std::string_view p(property);
    const std::string& value = p == "X11Layout"    ? l->layout
                               : p == "X11Variant" ? l->variant
                               : p == "X11Model"   ? l->model
                               : p == "X11Options" ? l->options
                                                   : std::string();
    return sd_bus_message_append(reply, "s", value.c_str());
}

int LocaleProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 1, "LANG=C.UTF-8");
}

// The offsets are 0, so sd-bus hands each getter the Locale pointer given at registration
// unchanged. The values come from the command line and stay the same for the whole run, which is
// what the CONST flag promises to clients that cache them.
const sd_bus_vtable kLocaleVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Locale", "as", LocaleProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("VConsoleKeymap", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("VConsoleKeymapToggle", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Layout", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Model", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Variant", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("X11Options", "s", StringProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

int RunLocale1(int argc, char** argv) {
    if (argc < 3) {
        Usage();
        return 2;
    }
    Locale locale;
    locale.layout = argv[2];
    if (argc > 3) locale.variant = argv[3];
    if (argc > 4) locale.model = argv[4];
    if (argc > 5) locale.options = argv[5];
    Loop loop;
    int r = loop.init(true);
    if (r < 0) return Fail("system bus", r);
    // The vtable keeps a plain pointer to locale, which therefore has to outlive the loop. The
    // null slot leaves the registration to the bus, and it lasts until the bus is freed.
    r = sd_bus_add_object_vtable(loop.bus, nullptr, "/org/freedesktop/locale1", "org.freedesktop.locale1",
                                 kLocaleVtable, &locale);
    if (r < 0) return Fail("locale1 object", r);
    r = loop.run("org.freedesktop.locale1");
    return r < 0 ? Fail("locale1", r) : 0;
}

// ---- remote desktop ----------------------------------------------------------

struct Desktop;

// One portal session, tied to the mutter session that carries its keys. Its address is the
// userdata of its own vtable and of the match on mutter's Closed signal, so it must stay at one
// place in memory: the maps and vectors hold it by unique_ptr, and moving that leaves the object
// where it is.
struct Session {
    Desktop* desktop = nullptr;
    std::string path;
    std::string mutterPath; // empty until started
    std::uint32_t devices = 0;
    sd_bus_slot* object = nullptr;
    sd_bus_slot* closedMatch = nullptr;
    // Dropping the slots is what removes the match and the object from the bus, after which no
    // callback can get this address any more. Either slot may be null when the session did not get
    // that far.
    ~Session() {
        sd_bus_slot_unref(closedMatch);
        sd_bus_slot_unref(object);
    }
};

// The state of the remote-desktop mode, passed as userdata to its callbacks. The loop is declared
// first so that it is destroyed last: the slots of the sessions are released while their bus still
// exists.
struct Desktop {
    Loop loop;
    FILE* log = stderr;
    bool refuse = false;
    std::uint32_t available = 1; // keyboard
    std::uint64_t startDelayUs = 0;
    std::map<std::string, std::unique_ptr<Session>> sessions;
    // Ended sessions, freed outside the callbacks that may still run on them.
    std::vector<std::unique_ptr<Session>> ended;

    // Each line is flushed at once because a test reads the log while this process runs. The
    // format attribute counts the hidden this as argument 1, so the format is argument 2.
    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vfprintf(log, format, args);
        va_end(args);
        std::fputc('\n', log);
        std::fflush(log);
    }

    Session* find(const char* path) {
        const auto it = sessions.find(path);
        return it == sessions.end() ? nullptr : it->second.get();
    }

    // Takes the session off the bus; the mutter session is stopped when it ran.
    void end(const std::string& path, bool emitClosed) {
        // An unknown path is ignored, so ending a session a second time does nothing. That covers
        // a Close that arrives after the session was taken from the map but before its object was
        // freed.
        const auto it = sessions.find(path);
        if (it == sessions.end()) return;
        std::unique_ptr<Session> s = std::move(it->second);
        sessions.erase(it);
        // The Stop call has no callback and nobody waits for its reply, so a slow mutter cannot
        // hold up the loop. An empty mutterPath means that the mutter session did not start or has
        // ended by itself, and then there is nothing to stop.
        if (!s->mutterPath.empty())
            sd_bus_call_method_async(loop.bus, nullptr, kMutterName, s->mutterPath.c_str(), kMutterSession, "Stop",
                                     nullptr, nullptr, "");
        if (emitClosed) sd_bus_emit_signal(loop.bus, s->path.c_str(), kImplSession, "Closed", "");
        // Close and MutterClosed get here from a callback whose slot and userdata belong to this
        // very session. Freeing it now would pull both away under them, so it is parked and a
        // deferred event frees it once the callback has returned.
        ended.push_back(std::move(s));
        sd_event_add_defer(loop.event, nullptr, &Desktop::FreeEnded, this);
    }

    // Frees whatever has gathered. When two sessions end before the first deferred event runs,
    // that one frees both and the second finds an empty vector.
    static int FreeEnded(sd_event_source*, void* userdata) {
        static_cast<Desktop*>(userdata)->ended.clear();
        return 0;
    }
};

// Reads the a{sv} of options and returns "types" when there, else `fallback`.
int ReadTypes(sd_bus_message* m, std::uint32_t& types) {
    // The caller puts the fallback into types beforehand, and it stays there when the option is
    // absent. Entering a container returns 0 at the end of the array, which ends the loop; a
    // negative value is an error. Each entry has to be read or skipped completely, or leaving its
    // container fails.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if (std::string_view(key) == "types") {
            if ((r = sd_bus_message_read(m, "v", "u", &types)) < 0) return r;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int ReplyResponse(sd_bus_message* m, std::uint32_t response) {
    return sd_bus_reply_method_return(m, "ua{sv}", response, 0);
}

int SessionClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // The userdata is the session, not the desktop, because each session registers its own object.
    // The reply can still be sent after end(), since it needs only the message.
    auto* s = static_cast<Session*>(userdata);
    Desktop* d = s->desktop;
    d->note("Close %s", s->path.c_str());
    const std::string path = s->path;
    d->end(path, false);
    return sd_bus_reply_method_return(m, "");
}

int SessionVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", SessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "", 0),
    SD_BUS_PROPERTY("version", "u", SessionVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Takes the session path that the frontend chose and puts a Session object there. The outcome goes
// back as a response code in a normal reply; only a message that cannot be read becomes a D-Bus
// error, through the negative return value.
int CreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* d = static_cast<Desktop*>(userdata);
    const char *handle = nullptr, *path = nullptr, *app = nullptr;
    int r = sd_bus_message_read(m, "oos", &handle, &path, &app);
    if (r < 0) return r;
    d->note("CreateSession %s app=%s", path, app);
    auto s = std::make_unique<Session>();
    s->desktop = d;
    s->path = path;
    // This comes before the session enters the map. A path that is still in use is refused here,
    // because the same vtable cannot be added twice to one object, and the session already in the
    // map is left alone while the new one is freed on return.
    r = sd_bus_add_object_vtable(d->loop.bus, &s->object, path, kImplSession, kSessionVtable, s.get());
    if (r < 0) {
        d->note("CreateSession failed: %s", std::strerror(-r));
        return ReplyResponse(m, kFailed);
    }
    d->sessions[path] = std::move(s);
    return ReplyResponse(m, kSuccess);
}

int SelectDevices(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* d = static_cast<Desktop*>(userdata);
    const char *handle = nullptr, *path = nullptr, *app = nullptr;
    int r = sd_bus_message_read(m, "oos", &handle, &path, &app);
    if (r < 0) return r;
    // A request without types asks for everything available. Otherwise the two masks are combined:
    // with 1 available and 3 asked for, the session gets 3 & 1 = 1, while the log shows the 3 that
    // was asked.
    std::uint32_t types = d->available;
    if ((r = ReadTypes(m, types)) < 0) return r;
    Session* s = d->find(path);
    if (!s) return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no session %s", path);
    s->devices = types & d->available;
    d->note("SelectDevices %s types=%u", path, types);
    return ReplyResponse(m, kSuccess);
}

// Runs when mutter ends the session on its own. The portal session then ends as well, with a
// Closed signal so that the frontend learns of it; SessionClose passes false because there the
// frontend asked for the end itself.
int MutterClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* s = static_cast<Session*>(userdata);
    Desktop* d = s->desktop;
    d->note("Closed by the desktop %s", s->path.c_str());
    // Without this, end() would send Stop to a mutter session that is already gone.
    s->mutterPath.clear(); // stopped already
    const std::string path = s->path;
    d->end(path, true);
    return 0;
}

// What the desktop's backend does once its dialog was answered: a mutter
// session of our own, started, whose end ends the portal's session.
std::uint32_t StartMutterSession(Desktop* d, Session* s) {
    // Makes two blocking calls, so no other request is served until mutter has answered both.
    // Returns a portal response code and stores mutterPath only when everything worked, which is
    // how the rest of the code tells a started session from one that is not.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(d->loop.bus, kMutterName, kMutterPath, kMutterName, "CreateSession", &error, &reply, "");
    const char* mutterPath = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "o", &mutterPath);
    if (r < 0) {
        d->note("Start failed: mutter CreateSession: %s", error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return kFailed;
    }
    // The string that was read points into the reply, so it is copied before the reply is
    // released.
    const std::string path = mutterPath;
    sd_bus_message_unref(reply);
    // The match is set before Start, so that a session which mutter closes right after starting is
    // still noticed.
    r = sd_bus_match_signal(d->loop.bus, &s->closedMatch, kMutterName, path.c_str(), kMutterSession, "Closed",
                            MutterClosed, s);
    if (r >= 0)
        r = sd_bus_call_method(d->loop.bus, kMutterName, path.c_str(), kMutterSession, "Start", &error, nullptr, "");
    if (r < 0) {
        d->note("Start failed: mutter Start: %s", error.message ? error.message : std::strerror(-r));
        sd_bus_error_free(&error);
        return kFailed;
    }
    s->mutterPath = path;
    return kSuccess;
}

int FinishStart(Desktop* d, sd_bus_message* m, const std::string& path) {
    // Looks the session up by path instead of keeping a pointer, because with a start delay the
    // session may have been closed and freed in the meantime.
    Session* s = d->find(path.c_str());
    if (!s) {
        d->note("Start %s: the session is gone", path.c_str());
        return ReplyResponse(m, kCancelled);
    }
    if (d->refuse) {
        d->note("Start %s refused", path.c_str());
        return ReplyResponse(m, kCancelled);
    }
    const std::uint32_t response = StartMutterSession(d, s);
    if (response != kSuccess) return ReplyResponse(m, response);
    d->note("Start %s devices=%u", path.c_str(), s->devices);
    // The devices are those SelectDevices settled on; a session for which it was not called
    // reports 0.
    return sd_bus_reply_method_return(m, "ua{sv}", kSuccess, 1, "devices", "u", s->devices);
}

// What a delayed start needs when its timer fires. It holds a reference on the call, so that the
// message outlives the method callback and can be answered later.
struct PendingStart {
    Desktop* desktop;
    sd_bus_message* call;
    std::string path;
};

// The timer fires once. This takes over the PendingStart, gives up the reference on the call after
// the answer, and then releases the event source that StartCall created.
int DelayedStart(sd_event_source* source, std::uint64_t, void* userdata) {
    std::unique_ptr<PendingStart> p(static_cast<PendingStart*>(userdata));
    FinishStart(p->desktop, p->call, p->path);
    sd_bus_message_unref(p->call);
    sd_event_source_unref(source);
    return 0;
}

// Without a delay the whole start happens inside this call. With one, the loop goes on serving
// during the wait, so a test can close the session or end all of them before the answer;
// FinishStart then finds no session and answers kCancelled.
int StartCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* d = static_cast<Desktop*>(userdata);
    const char *handle = nullptr, *path = nullptr, *app = nullptr, *parent = nullptr;
    const int r = sd_bus_message_read(m, "ooss", &handle, &path, &app, &parent);
    if (r < 0) return r;
    d->note("Start asked %s parent=%s", path, parent);
    if (d->startDelayUs == 0) return FinishStart(d, m, path);
    // The user takes a while with the dialog.
    auto* pending = new PendingStart{d, sd_bus_message_ref(m), path};
    std::uint64_t now = 0;
    // The timer takes an absolute time, so the delay is added to the loop's current time on the
    // same clock. A --start-delay of 1500 is 1,500,000 microseconds here.
    sd_event_now(d->loop.event, CLOCK_MONOTONIC, &now);
    sd_event_source* timer = nullptr;
    if (sd_event_add_time(d->loop.event, &timer, CLOCK_MONOTONIC, now + d->startDelayUs, 0, DelayedStart, pending) <
        0) {
        // No timer exists, so DelayedStart will not run: the reference and the object are released
        // here and the call is answered at once.
        sd_bus_message_unref(pending->call);
        delete pending;
        return ReplyResponse(m, kFailed);
    }
    // A positive value tells sd-bus that the call was taken, so it sends no error of its own while
    // the answer is still due.
    return 1;
}

// Receives mutter's answer to a forwarded key. The portal call was answered long before, so a
// refusal can only go to the log.
int ForwardFailed(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    if (e) static_cast<Desktop*>(userdata)->note("mutter refused a key: %s", e->message ? e->message : e->name);
    return 0;
}

// Keysym and keycode calls: (o session, a{sv} options, i value, u state).
int Forward(sd_bus_message* m, Desktop* d, const char* what, const char* mutterMethod) {
    // Reads the arguments in the order of the signature, skipping the options, since a D-Bus
    // message can only be read from front to back. The key is logged before the session is looked
    // up, so one sent to an unknown or unstarted session is logged too.
    const char* path = nullptr;
    int r = sd_bus_message_read(m, "o", &path);
    if (r < 0) return r;
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
    std::int32_t value = 0;
    std::uint32_t state = 0;
    if ((r = sd_bus_message_read(m, "iu", &value, &state)) < 0) return r;
    d->note("%s %s %d %u", what, path, value, state);
    Session* s = d->find(path);
    if (!s || s->mutterPath.empty()) {
        d->note("%s for a session not started", what);
    } else {
        // The state becomes a D-Bus boolean, which sd-bus takes as an int in variable arguments.
        // The value changes from signed to unsigned for mutter's signature: keysym 8364 with state
        // 1 goes out as 8364 and true.
        const int pressed = state != 0;
        sd_bus_call_method_async(d->loop.bus, nullptr, kMutterName, s->mutterPath.c_str(), kMutterSession, mutterMethod,
                                 ForwardFailed, d, "ub", static_cast<std::uint32_t>(value), pressed);
    }
    // The answer does not wait for mutter, and a session that is not started gets the same empty
    // reply; the difference shows in the log alone.
    return sd_bus_reply_method_return(m, "");
}

int NotifyKeysym(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return Forward(m, static_cast<Desktop*>(userdata), "Keysym", "NotifyKeyboardKeysym");
}

int NotifyKeycode(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return Forward(m, static_cast<Desktop*>(userdata), "Keycode", "NotifyKeyboardKeycode");
}

int AvailableDeviceTypes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "u", static_cast<Desktop*>(userdata)->available);
}

int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 1u);
}

const sd_bus_vtable kRemoteDesktopVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "oosa{sv}", "ua{sv}", CreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oosa{sv}", "ua{sv}", SelectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "oossa{sv}", "ua{sv}", StartCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", NotifyKeysym, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeycode", "oa{sv}iu", "", NotifyKeycode, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", AvailableDeviceTypes, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", Version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

int EndAll(sd_event_source*, const struct signalfd_siginfo*, void* userdata) {
    auto* d = static_cast<Desktop*>(userdata);
    d->note("Ending every session");
    // end() erases from the map, which would break a loop running over it, so the paths are copied
    // first.
    std::vector<std::string> paths;
    for (const auto& [path, s] : d->sessions) paths.push_back(path);
    for (const std::string& path : paths) d->end(path, true);
    return 0;
}

// Sets up in a fixed order: arguments, log, bus, signal handler, object, and the name last. Wrong
// arguments return 2 before a file or bus is opened.
int RunRemoteDesktop(int argc, char** argv) {
    Desktop d;
    std::string name, logPath;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        // An option that needs a value but stands last fails its condition and falls through to
        // the usage message, so argv is not read past its end.
        const bool hasValue = i + 1 < argc;
        if (a == "--refuse") {
            d.refuse = true;
        } else if (a == "--name" && hasValue) {
            name = argv[++i];
        } else if (a == "--log" && hasValue) {
            logPath = argv[++i];
        } else if (a == "--devices" && hasValue) {
            d.available = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--start-delay" && hasValue) {
            d.startDelayUs = std::strtoull(argv[++i], nullptr, 10) * 1000;
        } else {
            Usage();
            return 2;
        }
    }
    if (name.empty()) {
        Usage();
        return 2;
    }
    if (!logPath.empty()) {
        // Appends, so several runs can share one log, and closes the file on exec.
        d.log = std::fopen(logPath.c_str(), "ae");
        if (!d.log) return Fail(logPath.c_str(), -errno);
    }
    int r = d.loop.init(false);
    if (r < 0) return Fail("session bus", r);
    if ((r = sd_event_add_signal(d.loop.event, nullptr, SIGUSR1, EndAll, &d)) < 0) return Fail("SIGUSR1", r);
    r = sd_bus_add_object_vtable(d.loop.bus, nullptr, "/org/freedesktop/portal/desktop",
                                 "org.freedesktop.impl.portal.RemoteDesktop", kRemoteDesktopVtable, &d);
    if (r < 0) return Fail("remote desktop object", r);
    r = d.loop.run(name.c_str());
    // The sessions go first, while the bus is still open, because their destructors release slots
    // on it. This also frees those whose deferred event did not run before the loop ended.
    d.sessions.clear();
    d.ended.clear();
    if (d.log != stderr) std::fclose(d.log);
    return r < 0 ? Fail("remote desktop", r) : 0;
}

// ---- the frontend ------------------------------------------------------------

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The state of the frontend mode. Unlike Desktop it keeps no object for each session, just the
// paths for the Closed signals and the slots that keep the session objects on the bus.
struct Frontend {
    Loop loop;
    FILE* log = stderr;
    bool mute = false;
    bool createReply = true;
    // Any negative number means no limit; 0 leaves even the first key call unanswered.
    long answerKeys = -1; // unlimited
    long keys = 0;
    std::uint64_t keyDelayUs = 0;
    std::uint32_t version = 1;
    std::string restoreToken = "token-1"; // handed out from version 2 on
    std::string backend;
    bool backendGone = false;
    std::vector<std::string> sessions;
    // Calls left unanswered, held so that nothing answers them for us.
    std::vector<sd_bus_message*> held;
    std::vector<sd_bus_slot*> slots;

    // The body of the destructor runs before the members are destroyed, so messages and slots are
    // released while the loop still holds the bus.
    ~Frontend() {
        for (sd_bus_message* m : held) sd_bus_message_unref(m);
        for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
    }

    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        std::vfprintf(log, format, args);
        va_end(args);
        std::fputc('\n', log);
        std::fflush(log);
    }

    // The request object of a call: .../request/SENDER/TOKEN.
    static std::string RequestPath(sd_bus_message* m, const std::string& token) {
        // The portal's rule for request paths: the unique name loses its leading colon, and its
        // dots become underscores. Sender ":1.42" with token "abc" gives ".../request/1_42/abc". A
        // client can work this out in advance and listen for the Response before it makes the
        // call.
        std::string sender = sd_bus_message_get_sender(m);
        sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }
};

// The string options of an a{sv}; others are skipped.
int ReadStrings(sd_bus_message* m, std::map<std::string, std::string>& out) {
    // Walks the array as ReadTypes does, but looks at the type in each variant before reading it,
    // because asking for a string where another type stands would be an error. When a key appears
    // twice, the later value wins.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        if (contents && std::string_view(contents) == "s") {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
            out[key] = value;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Returns the request's path, then answers on it. A restore token goes only
// with the devices.
int Answer(Frontend* f, sd_bus_message* m, const std::map<std::string, std::string>& options,
           const std::string& sessionHandle, std::uint32_t devices, const char* restoreToken = nullptr) {
    // The client's handle_token becomes the last part of the request path; without one, "t" is
    // used.
    const auto token = options.find("handle_token");
    const std::string request = Frontend::RequestPath(m, token == options.end() ? "t" : token->second);
    // The method reply goes out before the signal on the same connection, and the bus keeps that
    // order. The client therefore has the request path in hand when the Response arrives.
    int r = sd_bus_reply_method_return(m, "o", request.c_str());
    if (r < 0) return r;
    // The first case that fits decides the results: a session handle for CreateSession, then
    // devices with or without a token for Start. SelectDevices passes an empty handle and 0
    // devices, and so gets an empty dictionary.
    if (!sessionHandle.empty())
        return sd_bus_emit_signal(f->loop.bus, request.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                                  kSuccess, 1, "session_handle", "s", sessionHandle.c_str());
    if (devices && restoreToken)
        return sd_bus_emit_signal(f->loop.bus, request.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                                  kSuccess, 2, "devices", "u", devices, "restore_token", "s", restoreToken);
    if (devices)
        return sd_bus_emit_signal(f->loop.bus, request.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                                  kSuccess, 1, "devices", "u", devices);
    return sd_bus_emit_signal(f->loop.bus, request.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                              kSuccess, 0);
}

int FrontendSessionClose(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Logs the call and answers it, but leaves the object and the entry in sessions in place, so
    // the path still exists on the bus and CloseAll still signals it.
    auto* f = static_cast<Frontend*>(userdata);
    f->note("Close %s", sd_bus_message_get_path(m));
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kFrontendSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", FrontendSessionClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Closed", "a{sv}", 0),
    SD_BUS_VTABLE_END,
};

int FrontendCreateSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* f = static_cast<Frontend*>(userdata);
    std::map<std::string, std::string> options;
    int r = ReadStrings(m, options);
    if (r < 0) return r;
    f->note("CreateSession");
    if (!f->createReply) {
        // Keeping a reference and returning 1 leaves the caller waiting: the call counts as
        // handled, and no reply or error is sent.
        f->held.push_back(sd_bus_message_ref(m));
        return 1;
    }
    std::string session = Frontend::RequestPath(m, options["session_handle_token"]);
    // Session paths have the form of request paths with another word in the middle, so sender
    // ":1.42" and token "s1" give ".../session/1_42/s1". The 9 is the length of "/request/", and
    // the first match is the one in the fixed front part of the path.
    session.replace(session.find("/request/"), 9, "/session/");
    sd_bus_slot* slot = nullptr;
    r = sd_bus_add_object_vtable(f->loop.bus, &slot, session.c_str(), "org.freedesktop.portal.Session",
                                 kFrontendSessionVtable, f);
    if (r < 0) return r;
    // The slot keeps the object registered, so it is stored until the Frontend is destroyed.
    f->slots.push_back(slot);
    f->sessions.push_back(session);
    return Answer(f, m, options, session, 0);
}

int FrontendSelectDevices(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* f = static_cast<Frontend*>(userdata);
    const char* session = nullptr;
    int r = sd_bus_message_read(m, "o", &session);
    std::map<std::string, std::string> options;
    if (r >= 0) r = ReadStrings(m, options);
    if (r < 0) return r;
    // From version 2 on, the line shows the token instead of the session path, so a test can check
    // whether a client gave back the token of an earlier Start.
    if (f->version >= 2) {
        const auto token = options.find("restore_token");
        f->note("SelectDevices restore_token=%s", token == options.end() ? "none" : token->second.c_str());
    } else {
        f->note("SelectDevices %s", session);
    }
    return Answer(f, m, options, "", 0);
}

int FrontendStart(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* f = static_cast<Frontend*>(userdata);
    const char *session = nullptr, *parent = nullptr;
    int r = sd_bus_message_read(m, "os", &session, &parent);
    std::map<std::string, std::string> options;
    if (r >= 0) r = ReadStrings(m, options);
    if (r < 0) return r;
    f->note("Start %s", session);
    // Grants device mask 1, the same value that AvailableDeviceTypes reports. Below version 2 the
    // token is a null pointer, and Answer then leaves it out of the results.
    return Answer(f, m, options, "", 1, f->version >= 2 ? f->restoreToken.c_str() : nullptr);
}

// The userdata is the call itself, with the reference that FrontendKeysym took for the timer; it
// is given up after the reply.
int DelayedKeyAnswer(sd_event_source*, std::uint64_t, void* userdata) {
    auto* call = static_cast<sd_bus_message*>(userdata);
    sd_bus_reply_method_return(call, "");
    sd_bus_message_unref(call);
    return 0;
}

int FrontendKeysym(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* f = static_cast<Frontend*>(userdata);
    const char* session = nullptr;
    int r = sd_bus_message_read(m, "o", &session);
    if (r >= 0) r = sd_bus_message_skip(m, "a{sv}");
    std::int32_t keysym = 0;
    std::uint32_t state = 0;
    if (r >= 0) r = sd_bus_message_read(m, "iu", &keysym, &state);
    if (r < 0) return r;
    // Counts the calls that could be read, before the limit is tested: with --answer-keys 2 the
    // first two calls give 1 and 2 and are answered, and the third gives 3 > 2 and is held.
    ++f->keys;
    if (f->answerKeys >= 0 && f->keys > f->answerKeys) {
        f->note("Keysym %d %u unanswered", keysym, state);
        f->held.push_back(sd_bus_message_ref(m));
        return 1;
    }
    // A backend that is gone loses the key without a word, as a frontend does.
    f->note("Keysym %d %u%s", keysym, state, f->backendGone ? " lost" : "");
    if (f->keyDelayUs == 0) return sd_bus_reply_method_return(m, "");
    std::uint64_t now = 0;
    // Each call gets a timer of its own, so delays overlap instead of adding up: with 100 ms,
    // calls taken at 0 and 10 ms are answered at about 100 and 110 ms. The accuracy of 1
    // microsecond matters, because 0 would let sd-event fire up to 250 ms late.
    sd_event_now(f->loop.event, CLOCK_MONOTONIC, &now);
    sd_bus_message* call = sd_bus_message_ref(m);
    r = sd_event_add_time(f->loop.event, nullptr, CLOCK_MONOTONIC, now + f->keyDelayUs, 1, DelayedKeyAnswer, call);
    if (r < 0) {
        sd_bus_message_unref(call);
        return r;
    }
    return 1;
}

// The keyboard only, in the version asked for.
int FrontendProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
    // Serves both properties of both vtables, so the backend's interface reports the same version
    // as the portal's.
    const auto* f = static_cast<const Frontend*>(userdata);
    return sd_bus_message_append(reply, "u", std::string_view(property) == "version" ? f->version : 1u);
}

const sd_bus_vtable kFrontendVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CreateSession", "a{sv}", "o", FrontendCreateSession, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", FrontendSelectDevices, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "osa{sv}", "o", FrontendStart, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", FrontendKeysym, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", FrontendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", FrontendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// What the backend serves, as the impl interface shows it.
const sd_bus_vtable kBackendVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("AvailableDeviceTypes", "u", FrontendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("version", "u", FrontendProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// A mute portal: every call to it is swallowed unanswered.
int Swallow(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Filters run before sd-bus looks at the objects, and returning 1 stops a call there, so the
    // vtables do not get to see it. Signals and other messages return 0 and go their usual way.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    auto* f = static_cast<Frontend*>(userdata);
    f->note("unanswered %s", sd_bus_message_get_member(m));
    f->held.push_back(sd_bus_message_ref(m));
    return 1;
}

int CloseAll(sd_event_source*, const struct signalfd_siginfo*, void* userdata) {
    // Sends Closed with an empty dictionary to each session created so far. The list is not
    // cleared, so another SIGUSR1 sends the signals again.
    auto* f = static_cast<Frontend*>(userdata);
    f->note("Ending every session");
    for (const std::string& s : f->sessions)
        sd_bus_emit_signal(f->loop.bus, s.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
    return 0;
}

int DropBackend(sd_event_source*, const struct signalfd_siginfo*, void* userdata) {
    auto* f = static_cast<Frontend*>(userdata);
    // Gives up just the backend's name: the connection, the portal's name and the objects stay.
    // The result goes to the log, and from then on keys are still answered but logged as "lost",
    // whatever that result was.
    const int r = sd_bus_release_name(f->loop.bus, f->backend.c_str());
    f->note("Backend %s gone (%d)", f->backend.c_str(), r);
    f->backendGone = true;
    return 0;
}

// Parses its options as RunRemoteDesktop does, but has no required one: without --log the lines go
// to standard error, and the portal's name is fixed.
int RunFrontend(int argc, char** argv) {
    Frontend f;
    std::string logPath;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--mute") {
            f.mute = true;
        } else if (a == "--no-create-reply") {
            f.createReply = false;
        } else if (a == "--answer-keys" && hasValue) {
            f.answerKeys = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--key-delay" && hasValue) {
            f.keyDelayUs = std::strtoull(argv[++i], nullptr, 10) * 1000;
        } else if (a == "--backend" && hasValue) {
            f.backend = argv[++i];
        } else if (a == "--version" && hasValue) {
            f.version = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--restore-token" && hasValue) {
            f.restoreToken = argv[++i];
        } else if (a == "--log" && hasValue) {
            logPath = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    if (!logPath.empty()) {
        f.log = std::fopen(logPath.c_str(), "ae");
        if (!f.log) return Fail(logPath.c_str(), -errno);
    }
    int r = f.loop.init(false);
    if (r < 0) return Fail("session bus", r);
    // Loop::init does not block SIGUSR2. It has to be blocked before the handler is added below,
    // since sd-event refuses it otherwise, and an unblocked SIGUSR2 would end the process.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR2);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    if ((r = sd_event_add_signal(f.loop.event, nullptr, SIGUSR1, CloseAll, &f)) < 0) return Fail("SIGUSR1", r);
    if ((r = sd_event_add_signal(f.loop.event, nullptr, SIGUSR2, DropBackend, &f)) < 0) return Fail("SIGUSR2", r);
    if (f.mute && (r = sd_bus_add_filter(f.loop.bus, nullptr, Swallow, &f)) < 0) return Fail("filter", r);
    // Two interfaces share one object path: the one that clients call and, below, the one that
    // describes the backend. Both get the Frontend as userdata, so it must outlive the loop.
    r = sd_bus_add_object_vtable(f.loop.bus, nullptr, kPortalPath, "org.freedesktop.portal.RemoteDesktop",
                                 kFrontendVtable, &f);
    if (r >= 0)
        r = sd_bus_add_object_vtable(f.loop.bus, nullptr, kPortalPath, "org.freedesktop.impl.portal.RemoteDesktop",
                                     kBackendVtable, &f);
    if (r < 0) return Fail("portal object", r);
    // The backend's name comes before the portal's, so whoever sees the portal's name or the
    // "ready" line finds the backend there already. A name that is taken ends the program with
    // status 1.
    if (!f.backend.empty() && (r = sd_bus_request_name(f.loop.bus, f.backend.c_str(), 0)) < 0)
        return Fail("backend name", r);
    r = f.loop.run("org.freedesktop.portal.Desktop");
    if (f.log != stderr) std::fclose(f.log);
    return r < 0 ? Fail("frontend", r) : 0;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument the mode is an empty string, which matches none of the modes and ends in
    // the usage message with status 2.
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "locale1") return RunLocale1(argc, argv);
    if (mode == "remote-desktop") return RunRemoteDesktop(argc, argv);
    if (mode == "frontend") return RunFrontend(argc, argv);
    Usage();
    return 2;
}
