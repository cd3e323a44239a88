// SPDX-License-Identifier: MIT
#include "Mutter.h"

#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "LogText.h"
#include "PrivateBus.h"

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The desktop side is told to own this name (--name) and the .portal file gives it as DBusName, so
// the two must stay equal or the frontend calls a name nobody owns.
constexpr const char* kDesktopName = "org.freedesktop.impl.portal.desktop.quilbetest";
// Goes into both XDG_CURRENT_DESKTOP and the UseIn line of the .portal file; the frontend picks
// its backend by matching them.
constexpr const char* kDesktop = "quilbetest";
constexpr const char* kPortalFrontend = "/usr/libexec/xdg-desktop-portal";

// Removes old entries before adding, so the list never holds the same variable twice with a stale
// value in front. The "=" in the prefix keeps longer names apart: setting LANG leaves LANGUAGE=de
// in place.
void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the check, since a write error may show only when the buffer goes out; a file
    // that did not open also gives false.
    return static_cast<bool>(out.flush());
}

// True when `name` has an owner on the bus at `address`.
bool NameOwned(const std::string& address, const char* name) {
    // Opens a connection of its own for each question. A failure at any step counts as "not
    // owned", so a caller that polls just asks again while the bus or the service is still coming
    // up.
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    int has = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0)
        owned = has != 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return owned;
}

// The first line of a log, once complete.
std::string FirstLine(const std::string& path) {
    // Without a line feed the result is empty, so a half-written "rea" is not taken for a finished
    // line.
    const std::string text = ReadFile(path);
    const std::size_t nl = text.find('\n');
    return nl == std::string::npos ? std::string() : text.substr(0, nl);
}

} // namespace

Mutter& Mutter::operator=(Mutter&& other) noexcept {
    if (this != &other) {
        // Ends the processes and folder this object already has before their handles are
        // overwritten.
        stop();
        base_ = std::move(other.base_);
        sessionBus_ = std::move(other.sessionBus_);
        systemBus_ = std::move(other.systemBus_);
        runtimeDir_ = std::move(other.runtimeDir_);
        socket_ = std::move(other.socket_);
        startup_ = other.startup_;
        systemDbus_ = std::move(other.systemDbus_);
        sessionDbus_ = std::move(other.sessionDbus_);
        locale1_ = std::move(other.locale1_);
        mutter_ = std::move(other.mutter_);
        desktop_ = std::move(other.desktop_);
        portal_ = std::move(other.portal_);
    }
    return *this;
}

std::string Mutter::logOf(const std::string& name) const {
    return base_ ? base_->str() + "/" + name + ".log" : std::string();
}

std::string Mutter::log() const {
    return ReadFile(logOf("mutter"));
}
std::string Mutter::portalLog() const {
    return ReadFile(logOf("xdg-desktop-portal"));
}
std::string Mutter::desktopLog() const {
    return ReadFile(logOf("requests"));
}

bool Mutter::spawn(const std::string& name, std::vector<std::string> argv, const std::vector<std::string>& env,
                   Child& into, std::string& why) {
    // Needs base_ to be set, for the working directory and the log. When the start fails, `into`
    // keeps its old value and `why` comes from StartLogged.
    Launch launch;
    launch.argv = std::move(argv);
    launch.env = env;
    launch.cwd = base_->str();
    std::optional<Child> child = Child::StartLogged(launch, logOf(name), why);
    if (!child) return false;
    into = std::move(*child);
    return true;
}

std::vector<std::string> Mutter::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // Without DISPLAY a client cannot fall back to an X server, and libwayland prefers an
    // inherited WAYLAND_SOCKET to the WAYLAND_DISPLAY set below.
    std::erase_if(env,
                  [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_SOCKET="); });
    SetVar(env, "WAYLAND_DISPLAY", socket_);
    SetVar(env, "XDG_RUNTIME_DIR", runtimeDir_);
    SetVar(env, "DBUS_SESSION_BUS_ADDRESS", sessionBus_);
    SetVar(env, "DBUS_SYSTEM_BUS_ADDRESS", systemBus_);
    SetVar(env, "XDG_CURRENT_DESKTOP", kDesktop);
    SetVar(env, "LANG", "C.UTF-8");
    // LC_ALL overrides every other LC_ variable inherited from the caller.
    SetVar(env, "LC_ALL", "C.UTF-8");
    return env;
}

std::optional<Mutter> Mutter::Start(const Options& options, std::string& why) {
    if (const std::string missing = MissingTool({"mutter", "dbus-daemon", kPortalFrontend}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    const auto started = Clock::now();
    Mutter m;
    // From here on each early return destroys m, whose stop() ends whatever was started so far and
    // removes the folder.
    m.base_.emplace("quilbe-mutter");
    const std::string base = m.base_->str();
    m.runtimeDir_ = base + "/run";
    std::error_code ec;
    fs::create_directories(base + "/home", ec);
    fs::create_directories(base + "/files", ec);
    fs::create_directories(base + "/portals", ec);
    // Made with mkdir to set the mode at creation: a runtime folder has to be the user's alone.
    if (::mkdir(m.runtimeDir_.c_str(), 0700) != 0) {
        why = "cannot make " + m.runtimeDir_ + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string sessionSocket = base + "/session-bus", systemSocket = base + "/system-bus";
    m.sessionBus_ = "unix:path=" + sessionSocket;
    m.systemBus_ = "unix:path=" + systemSocket;
    // mutter is given no socket name below; in this empty folder its first automatic name is
    // expected, and the wait for mutter checks this path.
    m.socket_ = m.runtimeDir_ + "/wayland-0";

    // What every part runs with: nothing of the machine's own desktop.
    std::vector<std::string> env = m.environment();
    SetVar(env, "HOME", base + "/home");
    SetVar(env, "XDG_CONFIG_HOME", base + "/home/.config");
    SetVar(env, "XDG_DATA_HOME", base + "/home/.local/share");
    SetVar(env, "XDG_CACHE_HOME", base + "/home/.cache");
    SetVar(env, "XDG_STATE_HOME", base + "/home/.local/state");
    // Settings live in memory only, so the user's stored ones neither shape the test nor get
    // changed.
    SetVar(env, "GSETTINGS_BACKEND", "memory");
    SetVar(env, "GIO_USE_VFS", "local");
    // environment() sets this for clients; the parts of the desktop run without it.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WAYLAND_DISPLAY="); });

    // Buses of its own, before anything that joins them.
    for (const auto& [type, socket, child] :
         {std::tuple<const char*, std::string, Child*>{"session", sessionSocket, &m.sessionDbus_},
          std::tuple<const char*, std::string, Child*>{"system", systemSocket, &m.systemDbus_}}) {
        std::optional<Child> bus = StartPrivateBus(type, socket, base + "/" + type + "-bus", env, why);
        if (!bus) return std::nullopt;
        *child = std::move(*bus);
    }

    // The layout, where mutter looks for it before it makes its keymap.
    const std::string desktop = QUILBE_PORTAL_DESKTOP;
    if (!m.spawn("locale1", {desktop, "locale1", options.layout, options.variant, options.model, options.xkbOptions},
                 env, m.locale1_, why))
        return std::nullopt;
    // The poll also ends when the child exits, so a crash does not cost the full 10 s. The log is
    // therefore read again to tell "ready" from "gone".
    if (!PollUntil([&] { return FirstLine(m.logOf("locale1")) == "ready" || !m.locale1_.running(); }, 10s) ||
        FirstLine(m.logOf("locale1")) != "ready") {
        why = "the locale1 stand-in did not start: " + Tail(ReadFile(m.logOf("locale1")));
        return std::nullopt;
    }

    if (!m.spawn("mutter", {"mutter", "--headless", "--virtual-monitor", "1024x768", "--wayland", "--no-x11"}, env,
                 m.mutter_, why))
        return std::nullopt;
    // Both are required: the socket lets clients in, the bus name lets the desktop side reach
    // remote desktop.
    const auto mutterUp = [&] {
        struct stat st {};
        return ::stat(m.socket_.c_str(), &st) == 0 && NameOwned(m.sessionBus_, "org.gnome.Mutter.RemoteDesktop");
    };
    if (!PollUntil([&] { return mutterUp() || !m.mutter_.running(); }, 20s) || !mutterUp()) {
        why = "mutter did not start: " + Tail(m.log());
        return std::nullopt;
    }

    // The desktop's side of the portal first: the frontend reads its
    // properties when it starts.
    std::vector<std::string> desktopArgv = {desktop,         "remote-desktop",
                                            "--name",        kDesktopName,
                                            "--log",         m.logOf("requests"),
                                            "--devices",     std::to_string(options.deviceTypes),
                                            "--start-delay", std::to_string(options.startDelay.count())};
    if (options.refuse) desktopArgv.emplace_back("--refuse");
    if (!m.spawn("portal_desktop", desktopArgv, env, m.desktop_, why)) return std::nullopt;
    if (!PollUntil([&] { return FirstLine(m.logOf("portal_desktop")) == "ready" || !m.desktop_.running(); }, 10s) ||
        FirstLine(m.logOf("portal_desktop")) != "ready") {
        why = "the portal's desktop side did not start: " + Tail(ReadFile(m.logOf("portal_desktop")));
        return std::nullopt;
    }

    const std::string portals = base + "/portals";
    // Must exist before the frontend starts, because it looks for backends then;
    // XDG_DESKTOP_PORTAL_DIR points it at this folder instead of the installed ones.
    if (!WriteFile(portals + "/quilbetest.portal", std::string("[portal]\nDBusName=") + kDesktopName +
                                                       "\nInterfaces=org.freedesktop.impl.portal.RemoteDesktop;\n"
                                                       "UseIn=" +
                                                       kDesktop + "\n")) {
        why = "cannot write the .portal file";
        return std::nullopt;
    }
    std::vector<std::string> portalEnv = env;
    SetVar(portalEnv, "XDG_DESKTOP_PORTAL_DIR", portals);
    if (!m.spawn("xdg-desktop-portal", {kPortalFrontend, "--verbose"}, portalEnv, m.portal_, why)) return std::nullopt;
    const auto portalUp = [&] { return NameOwned(m.sessionBus_, "org.freedesktop.portal.Desktop"); };
    if (!PollUntil([&] { return portalUp() || !m.portal_.running(); }, 20s) || !portalUp()) {
        why = "the portal frontend did not start: " + Tail(m.portalLog());
        return std::nullopt;
    }
    m.startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return m;
}

bool Mutter::endSessions() const {
    // The pid check matters: kill with 0 would signal this whole process group. True means the
    // signal was sent, not that the sessions have ended yet.
    return desktop_.pid() > 0 && ::kill(desktop_.pid(), SIGUSR1) == 0;
}

bool Mutter::running() {
    return mutter_.running() && portal_.running() && desktop_.running();
}

// Users go before what they use, and the folder last, as it holds the sockets and logs of the
// children. Resetting base_ makes a later call, such as the destructor's, skip the removal.
void Mutter::stop() {
    portal_.stop();
    desktop_.stop();
    mutter_.stop();
    locale1_.stop();
    sessionDbus_.stop();
    systemDbus_.stop();
    if (base_) base_->remove();
    base_.reset();
}

} // namespace testsupport
