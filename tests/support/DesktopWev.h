// SPDX-License-Identifier: MIT
// wev in any desktop compositor (mutter, KWin): started with the environment
// given, whose WAYLAND_DISPLAY names the compositor's socket (an absolute path
// serves any user), and ready once its window is shown with the focus. Its
// log is read with sway's parser (ParseWev).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "Sway.h"

namespace testsupport {

class DesktopWev {
public:
    // `argvPrefix` goes before wev's command line (a change of user, say).
    // Waits up to 15 s for the window to be activated; nothing, and why,
    // when it was not.
    static std::optional<DesktopWev> Start(const std::vector<std::string>& env,
                                           const std::vector<std::string>& argvPrefix, std::string& why);

    pid_t pid() const { return child_.pid(); }
    std::string log() const;
    std::vector<WevEvent> events() const { return ParseWev(log()); }
    std::vector<WevKey> keys() const; // key events only, in order
    // The text of the presses; with `withHeld`, keys held at an enter count.
    std::string text(bool withHeld = false) const;
    bool waitKeys(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    bool waitUntil(const std::function<bool(const std::vector<WevEvent>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // True while its window has the focus, judged by its latest configure.
    bool activated() const;
    void stop() { child_.stop(); }

private:
    DesktopWev(ScratchDir dir, Child child) : dir_(std::move(dir)), child_(std::move(child)) {}
    std::string logPath() const { return dir_.str() + "/wev.log"; }
    ScratchDir dir_; // declared first: the log outlives the child
    Child child_;
};

} // namespace testsupport
