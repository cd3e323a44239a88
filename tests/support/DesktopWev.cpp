// SPDX-License-Identifier: MIT
#include "DesktopWev.h"

#include "LogText.h"

namespace testsupport {

// Launches wev with its output in a scratch folder's log and takes that log as the sign of
// progress: Start polls activated(), which parses the whole log anew on each call, until the
// window has the focus, the child ends or the time runs out. Without the focus nothing is returned
// and why carries the end of the log.
std::optional<DesktopWev> DesktopWev::Start(const std::vector<std::string>& env,
                                            const std::vector<std::string>& argvPrefix, std::string& why) {
    if (const std::string missing = MissingTool({"wev", "stdbuf"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    ScratchDir dir("quilbe-wev");
    Launch launch;
    launch.argv = argvPrefix;
    // wev block-buffers into a file; stdbuf execs it. The toplevel's
    // configures tell when the window has the focus.
    for (const char* a : {"stdbuf", "-oL", "wev", "-f", "wl_keyboard", "-f", "xdg_toplevel"}) launch.argv.push_back(a);
    launch.env = env;
    launch.cwd = "/";
    std::optional<Child> child = Child::StartLogged(launch, LogPath(dir), why);
    if (!child) return std::nullopt;
    DesktopWev wev(std::move(dir), std::move(*child));
    // The poll also ends when wev exits, so activated() is asked once more to tell focus from an
    // early end.
    if (!PollUntil([&] { return wev.activated() || !wev.child_.running(); }, std::chrono::seconds(15)) ||
        !wev.activated()) {
        why = "wev's window did not get the focus: " + Tail(wev.log());
        return std::nullopt;
    }
    return wev;
}

bool DesktopWev::activated() const {
    // "[10:    xdg_toplevel] configure: width: 640; height: 480" and then its
    // states, one a line, indented.
    const std::string text = log();
    const std::vector<std::string_view> lines = CompleteLines(text);
    bool inConfigure = false, active = false;
    for (const std::string_view line : lines) {
        if (line.starts_with("[")) {
            inConfigure = line.find("xdg_toplevel] configure:") != std::string_view::npos;
            // Each configure lists its states afresh, so a later one without "activated" means the
            // focus is gone.
            if (inConfigure) active = false;
        } else if (inConfigure && Trim(line) == "activated") {
            active = true;
        }
    }
    return active;
}

} // namespace testsupport
