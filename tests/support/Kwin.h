// SPDX-License-Identifier: MIT
// A private headless KDE Plasma for tests of the portal keyboard: a session
// bus of its own, kwin_wayland on a virtual output with the layout given
// (kxkbrc), and the desktop portal with KDE's backend on that bus.
//
// The packaged kwin_wayland carries a file capability that containers often
// refuse at exec ("Operation not permitted"); a plain copy in the fixture's
// folder runs. Everything runs as this process's user; the bus offers no
// activatable services, so nothing starts that the fixture does not end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "Sway.h"

namespace testsupport {

class Kwin {
public:
    struct Options {
        std::string layout = "us"; // kxkbrc [Layout] LayoutList
        std::string variant;       // VariantList, none when empty
        bool portal = true;        // xdg-desktop-portal and its KDE backend
    };

    // Nothing, and why, when the desktop cannot run here.
    static std::optional<Kwin> Start(const Options& options, std::string& why);

    Kwin(Kwin&& other) noexcept = default;
    Kwin& operator=(Kwin&& other) noexcept;
    Kwin(const Kwin&) = delete;
    Kwin& operator=(const Kwin&) = delete;
    ~Kwin() { stop(); }

    // "unix:path=..." of the private session bus.
    const std::string& busAddress() const { return busAddress_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    // The absolute socket path: WAYLAND_DISPLAY for clients.
    const std::string& socketPath() const { return socketPath_; }
    // A folder of the fixture's for the test's own files.
    const std::string& scratchDir() const { return home_; }
    pid_t pid() const { return kwin_.pid(); }
    bool running() { return kwin_.running(); }

    // From kwin's start to its socket, and from the portals' start to the
    // portal answering on the bus.
    std::chrono::milliseconds startupTime() const { return startup_; }
    std::chrono::milliseconds portalStartupTime() const { return portalStartup_; }

    // The environment (KEY=value) of a client: this process's, with the
    // desktop's socket, bus, runtime folder, XDG_CURRENT_DESKTOP=KDE and a
    // UTF-8 locale.
    std::vector<std::string> environment() const;
    // The ends of kwin's and the portals' logs, for a message.
    std::string log() const;

    // Ends KDE's backend alone, as its crash would; the frontend stays.
    void stopBackend();
    // Ends the portal and its KDE backend, as a crash would; kwin stays.
    void stopPortals();
    // Ends the portals, kwin and the bus, and removes the folder.
    void stop();

private:
    Kwin() = default;
    bool startPortals(std::string& why);

    std::optional<ScratchDir> base_;
    std::string runtimeDir_, home_, configDir_, busAddress_, socketPath_;
    std::chrono::milliseconds startup_{0}, portalStartup_{0};
    std::vector<std::string> baseEnv_; // what every process of the desktop gets
    // Stopped in reverse: the portals before kwin, the bus last.
    Child bus_, kwin_, backend_, portal_;
};

// kwin announces the seat's keyboard again when a virtual device comes; wev
// binds each announced keyboard, and each gets every event. The events of the
// first one only, from a wev log.
std::vector<WevEvent> FirstKeyboardEvents(const std::string& wevLog);
// The text of the presses among `events`.
std::string PressedText(const std::vector<WevEvent>& events);

} // namespace testsupport
