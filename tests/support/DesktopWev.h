// SPDX-License-Identifier: MIT
// wev in any desktop compositor (mutter, KWin): started with the environment
// given, whose WAYLAND_DISPLAY names the compositor's socket (an absolute path
// serves any user), and ready once its window is shown with the focus. Its
// log is read as sway's wev's is (WevLog).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "Sway.h"

namespace testsupport {

class DesktopWev : public WevLog {
public:
    // `argvPrefix` goes before wev's command line (a change of user, say).
    // Waits up to 15 s for the window to be activated; nothing, and why,
    // when it was not.
    static std::optional<DesktopWev> Start(const std::vector<std::string>& env,
                                           const std::vector<std::string>& argvPrefix, std::string& why);

    pid_t pid() const { return child_.pid(); }
    // True while its window has the focus, judged by its latest configure.
    bool activated() const;
    void stop() { child_.stop(); }

private:
    DesktopWev(ScratchDir dir, Child child) : WevLog(LogPath(dir)), dir_(std::move(dir)), child_(std::move(child)) {}
    static std::string LogPath(const ScratchDir& dir) { return dir.str() + "/wev.log"; }
    ScratchDir dir_; // declared first: the log outlives the child
    Child child_;
};

} // namespace testsupport
