// SPDX-License-Identifier: MIT
// A private headless sway for tests of Wayland keyboards, and observers that
// record what its clients receive: wev (a Wayland client) and xev (an X client
// under XWayland).
//
// sway refuses to run as root: when the test runs as root, sway and the
// observers run as an unprivileged user made for the purpose. Root's own
// clients (the code under test, wtype) connect through the absolute socket
// path. Everything started here dies with the starting thread at the latest.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Process.h"

namespace testsupport {

using namespace std::chrono_literals;

// Who runs a client: this process's own user (root in the test runs: the way
// the code under test connects), or sway's user (needed under XWayland, which
// admits only that user).
enum class As { Self, SwayUser };

// A started child: killed (SIGTERM, then SIGKILL) and waited for, by pid, when
// stopped or destroyed. Its output goes to a log file.
class Client {
public:
    pid_t pid() const { return child_.pid(); }
    const std::string& logPath() const { return log_; }
    std::string log() const;
    // False once it ended (it is reaped then).
    bool running() { return child_.running(); }
    // Waits for its end at most `limit`; the exit code, or -1 when it was
    // killed, did not end normally, or did not end in time (it is killed then).
    int wait(std::chrono::milliseconds limit) { return child_.wait(limit); }
    void stop() { child_.stop(); }

private:
    friend class Sway;
    Client(testsupport::Child child, std::string log) : child_(std::move(child)), log_(std::move(log)) {}
    testsupport::Child child_;
    std::string log_;
};

class Sway {
public:
    struct Options {
        std::string layout = "us"; // xkb_layout of `input type:keyboard`
        std::string variant;       // xkb_variant, none when empty
        bool xwayland = false;
        std::string user = "quilbe-test"; // made with useradd when missing
    };

    // Returns nothing and says why when sway cannot run here.
    static std::optional<Sway> Start(const Options& options, std::string& why);

    Sway(Sway&& other) noexcept;
    Sway& operator=(Sway&& other) noexcept;
    Sway(const Sway&) = delete;
    ~Sway();

    pid_t pid() const { return pid_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // The socket's name in runtimeDir() (the user's WAYLAND_DISPLAY).
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // The absolute socket path: WAYLAND_DISPLAY for clients of other users.
    std::string socketPath() const { return runtimeDir_ + "/" + waylandDisplay_; }
    // XWayland's DISPLAY (":0" and the like); empty without XWayland.
    const std::string& xDisplay() const { return xDisplay_; }
    // XWayland's pid once it runs (it starts with its first client), else -1.
    pid_t xwaylandPid() const;
    const std::string& swaySock() const { return swaySock_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // A directory of this fixture's that sway's user can write.
    const std::string& scratchDir() const { return home_; }
    // From the start to the first answer on the IPC socket.
    std::chrono::milliseconds startupTime() const { return startup_; }
    // sway's own output so far.
    std::string log() const;

    // The environment (KEY=value) of a client run as `as`: the current one
    // with this sway's WAYLAND_DISPLAY, SWAYSOCK, (for sway's user)
    // XDG_RUNTIME_DIR, HOME and DISPLAY, and a UTF-8 locale.
    std::vector<std::string> environment(As as) const;

    // Runs swaymsg with this command; its exit code (0 on success), -1 when it
    // could not run. The reply goes to *reply when given.
    int Msg(const std::string& command, std::string* reply = nullptr) const;
    // The JSON reply to a query (get_tree, get_inputs, ...); nothing on failure.
    std::optional<std::string> Query(const std::string& type) const;
    // Focuses the window matching the criteria (e.g. `[pid=42]`), retrying
    // until it is mapped; false when it did not appear in time.
    bool Focus(const std::string& criteria, std::chrono::milliseconds limit = 10s) const;

    // Runs a program to its end, at most `limit` long.
    RunResult Run(const std::vector<std::string>& argv, As as, std::chrono::milliseconds limit = 20s) const;
    // Starts a program in the background, its output in a log file of its own.
    std::optional<Client> Spawn(const std::vector<std::string>& argv, As as, std::string& why) const;

    // Ends sway (and with it XWayland) and removes the runtime directory.
    void stop();

private:
    Sway() = default;
    std::string freshLogPath(const std::string& stem) const;
    int SwayMsg(const std::vector<std::string>& argv, std::string* reply) const;
    testsupport::Launch launchFor(const std::vector<std::string>& argv, As as) const;

    pid_t pid_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool switchUser_ = false;
    std::optional<testsupport::ScratchDir> base_; // removed by stop()
    std::string runtimeDir_;
    std::string home_;
    std::string waylandDisplay_;
    std::string xDisplay_;
    std::string swaySock_;
    std::string log_;
    std::chrono::milliseconds startup_{0};
    mutable int spawned_ = 0;
};

// ---- wev: a Wayland client's keyboard events -------------------------------

struct WevKey {
    bool pressed = false;
    unsigned code = 0; // xkb keycode as wev prints it (evdev code + 8); 0 for keys held at enter
    std::string sym;   // keysym name: "a", "adiaeresis", "Return"
    std::uint32_t keysym = 0;
    std::string utf8; // the text wev derived ("" on releases)
};

struct WevModifiers {
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
};

struct WevEvent {
    enum class Kind { Keymap, Enter, Leave, Key, Modifiers };
    Kind kind = Kind::Key;
    WevKey key;               // Kind::Key
    std::vector<WevKey> held; // Kind::Enter: keys reported as down on focus
    WevModifiers modifiers;   // Kind::Modifiers
};

// The wl_keyboard events in a wev log; an event still being written is left out.
std::vector<WevEvent> ParseWev(std::string_view log);

// What a wev log tells, whoever started wev: its events, keys and text, and
// waits on them. The log is read afresh at every call.
class WevLog {
public:
    explicit WevLog(std::string path) : path_(std::move(path)) {}

    std::string log() const;
    std::vector<WevEvent> events() const { return ParseWev(log()); }
    std::vector<WevKey> keys() const; // key events only, in order
    std::vector<WevModifiers> modifiers() const;
    // The text of the presses; with `withHeld`, keys held at an enter count as
    // presses (a fresh virtual keyboard's first key arrives that way).
    std::string text(bool withHeld = false) const;
    // Waits until at least `count` key events were logged.
    bool waitKeys(std::size_t count, std::chrono::milliseconds limit = 10s) const;
    bool waitUntil(const std::function<bool(const std::vector<WevEvent>&)>& done,
                   std::chrono::milliseconds limit = 10s) const;

private:
    std::string path_;
};

class Wev : public WevLog {
public:
    // Starts wev as sway's user and waits until its window is mapped and
    // focused.
    static std::optional<Wev> Start(const Sway& sway, std::string& why);

    // Criteria for swaymsg, e.g. sway.Focus(wev.criteria()).
    std::string criteria() const;
    pid_t pid() const { return client_.pid(); }
    void stop() { client_.stop(); }

private:
    explicit Wev(Client client) : WevLog(client.logPath()), client_(std::move(client)) {}
    Client client_;
};

// ---- xev: an X client's keyboard events under XWayland ---------------------

struct XevKey {
    bool pressed = false;
    unsigned keycode = 0; // X keycode (evdev code + 8)
    std::uint32_t keysym = 0;
    std::string sym;    // keysym name as xev prints it
    unsigned state = 0; // modifier and button mask at the event
    std::string text;   // XmbLookupString's UTF-8 on presses, else ""
};

// The KeyPress and KeyRelease events in an xev log; one still being written is
// left out.
std::vector<XevKey> ParseXev(std::string_view log);

class Xev {
public:
    // Starts xev as sway's user on XWayland (the sway must have it) and waits
    // until its window is mapped and focused.
    static std::optional<Xev> Start(const Sway& sway, std::string& why);

    std::string criteria() const { return "[title=\"^" + title_ + "$\"]"; }
    pid_t pid() const { return client_.pid(); }
    std::string log() const { return client_.log(); }

    std::vector<XevKey> keys() const { return ParseXev(log()); }
    std::string text() const; // the text of the presses
    bool waitKeys(std::size_t count, std::chrono::milliseconds limit = 10s) const;
    void stop() { client_.stop(); }

private:
    Xev(Client client, std::string title) : client_(std::move(client)), title_(std::move(title)) {}
    Client client_;
    std::string title_;
};

} // namespace testsupport
