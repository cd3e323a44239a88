// SPDX-License-Identifier: MIT
// A private headless GNOME compositor (mutter) for tests of the portal
// keyboard, with everything it and the portal need on buses of its own:
//   - a system bus on which a stand-in org.freedesktop.locale1 answers the
//     test's layout (mutter takes its keymap from there and nowhere else);
//   - a session bus with mutter's org.gnome.Mutter.RemoteDesktop, the real
//     portal frontend (xdg-desktop-portal) and, as the desktop's side of the
//     portal, our test program portal_desktop, which approves without a
//     dialog (or refuses) and logs what it was asked;
//   - mutter itself, headless with one virtual monitor, Wayland only, in a
//     runtime folder of its own.
// Everything runs as this process's user and dies with the starting thread
// at the latest; stop() ends it all by pid and removes the folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "DesktopWev.h"
#include "Process.h"

namespace testsupport {

class Mutter {
public:
    struct Options {
        std::string layout = "us"; // locale1's X11Layout
        std::string variant;       // X11Variant
        std::string model;         // X11Model
        std::string xkbOptions;    // X11Options
        // The desktop's answer to Start: refused, as a user who says no.
        bool refuse = false;
        // The device types the desktop offers (1 keyboard, 2 pointer, 4 touch).
        unsigned deviceTypes = 1;
        // How long the desktop takes to answer Start, as a user at a dialog.
        std::chrono::milliseconds startDelay{0};
    };

    // Returns nothing and says why when mutter or the portal cannot run here.
    static std::optional<Mutter> Start(const Options& options, std::string& why);

    Mutter(Mutter&& other) noexcept = default;
    Mutter& operator=(Mutter&& other) noexcept;
    Mutter(const Mutter&) = delete;
    Mutter& operator=(const Mutter&) = delete;
    ~Mutter() { stop(); }

    // The session bus ("unix:path=..."), where the portal is.
    const std::string& busAddress() const { return sessionBus_; }
    const std::string& systemBusAddress() const { return systemBus_; }
    // The absolute path of mutter's Wayland socket.
    const std::string& socketPath() const { return socket_; }
    // The environment (KEY=value) of a client: the current one with this
    // desktop's WAYLAND_DISPLAY (absolute), XDG_RUNTIME_DIR, both buses and
    // a UTF-8 locale.
    std::vector<std::string> environment() const;
    // A folder of this fixture's for a test's files.
    std::string scratchDir() const { return base_ ? base_->str() + "/files" : std::string(); }
    // From the start of the buses to the portal's name on the bus.
    std::chrono::milliseconds startupTime() const { return startup_; }

    // mutter's output, the portal frontend's, and the desktop side's log:
    // one line per request ("CreateSession <path> app=...", "SelectDevices
    // <path> types=N", "Start <path> devices=N" or "Start <path> refused",
    // "Keysym <path> <keysym> <state>", "Close <path>", "Closed by the
    // desktop <path>").
    std::string log() const;
    std::string portalLog() const;
    std::string desktopLog() const;

    // wev on this mutter, its window focused.
    std::optional<DesktopWev> StartWev(std::string& why) const { return DesktopWev::Start(environment(), {}, why); }

    // The desktop ends every remote-desktop session (as when the user stops
    // sharing from the shell): the portal's clients get Session.Closed.
    bool endSessions() const;
    // True while mutter, the portal and the desktop side all run.
    bool running();

    void stop();

private:
    Mutter() = default;
    bool spawn(const std::string& name, std::vector<std::string> argv, const std::vector<std::string>& env, Child& into,
               std::string& why);
    std::string logOf(const std::string& name) const;

    std::optional<ScratchDir> base_; // removed by stop()
    std::string sessionBus_, systemBus_, runtimeDir_, socket_;
    std::chrono::milliseconds startup_{0};
    // Ended in reverse order of their start.
    Child systemDbus_, sessionDbus_, locale1_, mutter_, desktop_, portal_;
};

} // namespace testsupport
