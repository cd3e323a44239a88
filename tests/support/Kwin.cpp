// SPDX-License-Identifier: MIT
// The headless KDE desktop: its bus, kwin and the portals started in that
// order, each waited for by what it offers (a socket, a name on the bus), all
// ended by pid.
#include "Kwin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "LogText.h"
#include "PortalDriver.h"
#include "PrivateBus.h"

// Builds a scratch tree with a keyboard layout file and a minimal environment, then launches a
// private bus, a copied compositor and, on request, the portals inside it. Start fills a local
// Kwin stage by stage, and each stage relies on the paths and addresses stored before it; a failed
// stage returns nothing and leaves its reason in why. Clients under test get environment(), which
// is the caller's own environment redirected to the fixture. The free functions at the end turn a
// wev log into the text that was typed.
extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.kde";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Drops all earlier entries of that name first, so the variable ends up in the list exactly once.
// The "=" belongs to the prefix: setting LANG leaves LANGUAGE=de alone.
void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
}

// Where the distribution put the KDE portal backend (a libexec folder, which
// is multiarch on Debian); empty when it is not installed.
std::string FindBackend() {
    for (const char* path : {"/usr/libexec/xdg-desktop-portal-kde", "/usr/lib/xdg-desktop-portal-kde"})
        if (::access(path, X_OK) == 0) return path;
    std::error_code ec;
    // With the error code passed, a folder that cannot be opened gives an empty range instead of
    // an exception. A match looks like /usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde.
    for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
        const fs::path candidate = entry.path() / "libexec" / "xdg-desktop-portal-kde";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

std::string FindPortal() {
    for (const char* path : {"/usr/libexec/xdg-desktop-portal", "/usr/lib/xdg-desktop-portal"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Starts `argv` with `env`, its output into `log`.
std::optional<Child> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& log, std::string& why) {
    Launch launch;
    launch.argv = argv;
    launch.env = env;
    launch.cwd = "/";
    // SIGTERM lets each remove its sockets and bus names.
    launch.deathSignal = SIGTERM;
    return Child::StartLogged(launch, log, why);
}

// Polls `ready` until it holds, `child` ends, or `limit` passes.
bool WaitReady(Child& child, const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    // The poll also succeeds when the child ends, so the second check turns that into a failure.
    // After a timeout the child is still running, which is how callers choose between "ended" and
    // a message about time or a bus name.
    return PollUntil([&] { return ready() || !child.running(); }, limit) && child.running();
}

} // namespace

// Ends this object's own processes before taking over the other's, since overwriting the members
// first would lose the order that stop() keeps. The self check matters because stop() would
// otherwise end the very desktop being assigned.
Kwin& Kwin::operator=(Kwin&& other) noexcept {
    if (this != &other) {
        stop();
        // A moved-from optional still holds a value, so the exchange is what really empties the
        // source; its log() then returns early.
        base_ = std::exchange(other.base_, std::nullopt);
        runtimeDir_ = std::move(other.runtimeDir_);
        home_ = std::move(other.home_);
        configDir_ = std::move(other.configDir_);
        busAddress_ = std::move(other.busAddress_);
        socketPath_ = std::move(other.socketPath_);
        startup_ = other.startup_;
        portalStartup_ = other.portalStartup_;
        baseEnv_ = std::move(other.baseEnv_);
        bus_ = std::move(other.bus_);
        kwin_ = std::move(other.kwin_);
        backend_ = std::move(other.backend_);
        portal_ = std::move(other.portal_);
    }
    return *this;
}

// Looks for every needed program before it creates anything, so a missing package is reported
// without side effects. The portal programs count only when options.portal is set.
std::optional<Kwin> Kwin::Start(const Options& options, std::string& why) {
    const std::string kwinPath = FindTool("kwin_wayland");
    if (kwinPath.empty()) {
        why = "kwin_wayland is not installed";
        return std::nullopt;
    }
    if (const std::string missing = MissingTool({"dbus-daemon"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    const std::string backendPath = FindBackend();
    const std::string portalPath = FindPortal();
    if (options.portal && (backendPath.empty() || portalPath.empty())) {
        why = "xdg-desktop-portal or xdg-desktop-portal-kde is not installed";
        return std::nullopt;
    }

    Kwin kwin;
    try {
        kwin.base_.emplace("quilbe-kwin");
    } catch (const std::system_error& e) {
        why = e.what();
        return std::nullopt;
    }
    const std::string base = kwin.base_->str();
    kwin.runtimeDir_ = base + "/run";
    kwin.home_ = base + "/home";
    kwin.configDir_ = base + "/config";
    const std::string exe = base + "/kwin_wayland";
    std::error_code ec;
    for (const std::string& dir : {kwin.home_, kwin.configDir_, base + "/cache", base + "/data"})
        fs::create_directory(dir, ec);
    // The runtime folder is made with mkdir to get mode 0700 from the start: the XDG rules want it
    // open to its owner alone, and create_directory would use the default permissions.
    if (ec || ::mkdir(kwin.runtimeDir_.c_str(), 0700) != 0) {
        why = "cannot prepare the fixture's folders: " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return std::nullopt;
    }
    // A copy carries no file capability, so it runs where the packaged
    // binary is refused.
    fs::copy_file(kwinPath, exe, ec);
    if (ec) {
        why = "cannot copy kwin_wayland: " + ec.message();
        return std::nullopt;
    }
    // With layout "de" and variant "nodeadkeys" the file reads [Layout], LayoutList=de, Use=true,
    // VariantList=nodeadkeys. It has to be in place before kwin starts, because kwin takes its
    // keymap from it.
    std::string layout = "[Layout]\nLayoutList=" + options.layout + "\nUse=true\n";
    if (!options.variant.empty()) layout += "VariantList=" + options.variant + "\n";
    const std::string busSocket = kwin.runtimeDir_ + "/bus";
    kwin.busAddress_ = "unix:path=" + busSocket;
    if (!WriteFile(kwin.configDir_ + "/kxkbrc", layout)) {
        why = "cannot write the fixture's configuration";
        return std::nullopt;
    }

    const char* path = std::getenv("PATH");
    // Written out from nothing rather than copied from environ, so that the DISPLAY,
    // WAYLAND_DISPLAY or session bus of whoever runs the tests does not reach the fixture's
    // processes.
    kwin.baseEnv_ = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                     "HOME=" + kwin.home_,
                     "XDG_RUNTIME_DIR=" + kwin.runtimeDir_,
                     "XDG_CONFIG_HOME=" + kwin.configDir_,
                     "XDG_CACHE_HOME=" + base + "/cache",
                     "XDG_DATA_HOME=" + base + "/data",
                     "XDG_CURRENT_DESKTOP=KDE",
                     "XDG_SESSION_TYPE=wayland",
                     "DBUS_SESSION_BUS_ADDRESS=" + kwin.busAddress_,
                     "LC_ALL=C.UTF-8"};

    // The bus comes before kwin, whose readiness is judged by a name on it.
    auto bus = StartPrivateBus("session", busSocket, base + "/bus", kwin.baseEnv_, why);
    if (!bus) return std::nullopt;
    kwin.bus_ = std::move(*bus);

    // QPainter compositing: no GL needed on a machine without a GPU.
    std::vector<std::string> kwinEnv = kwin.baseEnv_;
    // Set on a copy, so the portals, which start from baseEnv_, do not inherit it.
    kwinEnv.emplace_back("KWIN_COMPOSE=Q");
    const std::string socketName = "kwin-test";
    // Kept as an absolute path, which libwayland accepts in WAYLAND_DISPLAY whatever the client's
    // XDG_RUNTIME_DIR is.
    kwin.socketPath_ = kwin.runtimeDir_ + "/" + socketName;
    // Taken before the launch, so startup_ covers process creation as well as the wait.
    const auto started = Clock::now();
    auto compositor = Spawn({exe, "--virtual", "--socket", socketName, "--width", "640", "--height", "480",
                             "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
                            kwinEnv, base + "/kwin.log", why);
    if (!compositor) return std::nullopt;
    kwin.kwin_ = std::move(*compositor);
    // The socket comes early; kwin's name on the bus once the workspace is up.
    const bool up = WaitReady(
        kwin.kwin_,
        [&] { return ::access(kwin.socketPath_.c_str(), F_OK) == 0 && BusHasName(kwin.busAddress_, "org.kde.KWin"); },
        20s);
    if (!up) {
        why = std::string("kwin_wayland ") + (kwin.kwin_.running() ? "did not come up in time" : "ended") + ": " +
              Tail(ReadFile(base + "/kwin.log"));
        return std::nullopt;
    }
    kwin.startup_ = Since(started);

    if (options.portal && !kwin.startPortals(why)) return std::nullopt;
    return kwin;
}

// Needs a running bus and compositor, with baseEnv_, busAddress_ and socketPath_ filled in. On
// failure a process already started stays in its member, to be ended along with the rest of the
// object.
bool Kwin::startPortals(std::string& why) {
    const std::string base = base_->str();
    const auto started = Clock::now();
    // The backend first: the portal looks for it when it starts, and the bus
    // cannot start it on demand.
    std::vector<std::string> backendEnv = baseEnv_;
    // Makes Qt load its Wayland plugin; the error text below names the package for the case that
    // it is absent.
    backendEnv.push_back("QT_QPA_PLATFORM=wayland");
    backendEnv.push_back("WAYLAND_DISPLAY=" + socketPath_);
    auto backend = Spawn({FindBackend()}, backendEnv, base + "/portal-kde.log", why);
    if (!backend) return false;
    backend_ = std::move(*backend);
    if (!WaitReady(
            backend_, [&] { return BusHasName(busAddress_, kBackendName); }, 20s)) {
        why = std::string("xdg-desktop-portal-kde ") + (backend_.running() ? "took no bus name" : "ended") +
              " (it needs qtwayland5): " + Tail(ReadFile(base + "/portal-kde.log"));
        return false;
    }
    // The frontend gets the plain base environment without a Wayland display; it works with the
    // backend over the bus.
    auto portal = Spawn({FindPortal()}, baseEnv_, base + "/portal.log", why);
    if (!portal) return false;
    portal_ = std::move(*portal);
    if (!WaitReady(
            portal_, [&] { return BusHasName(busAddress_, kPortalName); }, 20s)) {
        why = std::string("xdg-desktop-portal ") + (portal_.running() ? "took no bus name" : "ended") + ": " +
              Tail(ReadFile(base + "/portal.log"));
        return false;
    }
    portalStartup_ = Since(started);
    return true;
}

// Unlike baseEnv_, this keeps the caller's variables, so a program under test finds its usual
// settings, and replaces just those that decide which desktop and locale it meets.
std::vector<std::string> Kwin::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // WAYLAND_SOCKET has to go because libwayland prefers it to WAYLAND_DISPLAY, and DISPLAY
    // because a client could otherwise fall back to the caller's X server.
    for (const char* name : {"WAYLAND_SOCKET", "DISPLAY", "LANG", "LANGUAGE"})
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
    SetVar(env, "WAYLAND_DISPLAY", socketPath_);
    SetVar(env, "DBUS_SESSION_BUS_ADDRESS", busAddress_);
    SetVar(env, "XDG_RUNTIME_DIR", runtimeDir_);
    SetVar(env, "XDG_CURRENT_DESKTOP", "KDE");
    SetVar(env, "LC_ALL", "C.UTF-8");
    return env;
}

// Gives an empty string once stop() has removed the folder, so read it before stopping.
std::string Kwin::log() const {
    if (!base_ || base_->path().empty()) return {};
    std::string text;
    for (const char* name : {"kwin.log", "portal-kde.log", "portal.log"}) {
        const std::string part = ReadFile(base_->str() + "/" + name);
        if (!part.empty()) text += std::string("--- ") + name + "\n" + Tail(part) + "\n";
    }
    return text;
}

// Keeps the events of a single wl_keyboard object, the first one logged. If that is "[13:", then a
// wl_keyboard line starting "[15:" is dropped together with its indented lines, while lines of
// other interfaces stay.
std::vector<WevEvent> FirstKeyboardEvents(const std::string& wevLog) {
    std::string kept;
    std::string first; // "[13:" of the first wl_keyboard line
    bool keep = true;
    for (std::size_t start = 0; start < wevLog.size();) {
        std::size_t end = wevLog.find('\n', start);
        // The newline counts as part of the line; a last line without one runs to the end of the
        // log, so start moves forward on each pass.
        end = end == std::string::npos ? wevLog.size() : end + 1;
        const std::string_view line(wevLog.data() + start, end - start);
        if (line.starts_with("[")) {
            const bool keyboard = line.find("wl_keyboard]") != std::string_view::npos;
            // The colon is included so that object 1 does not match object 13.
            if (keyboard && first.empty()) first = line.substr(0, line.find(':') + 1);
            keep = !keyboard || line.starts_with(first);
        }
        // An indented line goes on with the event above it.
        if (keep) kept.append(line);
        start = end;
    }
    return ParseWev(kept);
}

std::string PressedText(const std::vector<WevEvent>& events) {
    std::string text;
    // Releases are passed over, otherwise a typed "a" could appear twice.
    for (const WevEvent& e : events)
        if (e.kind == WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
    return text;
}

// Leaves the frontend and its bus name in place, so a client meets a portal whose backend is gone.
void Kwin::stopBackend() {
    backend_.stop();
}

void Kwin::stopPortals() {
    portal_.stop();
    backend_.stop();
}

// Goes in the reverse order of the start, so no process loses the bus or compositor it uses while
// it shuts down. The folder goes last because the sockets and logs are in it.
void Kwin::stop() {
    stopPortals();
    kwin_.stop();
    bus_.stop();
    base_.reset();
}

} // namespace testsupport
