// SPDX-License-Identifier: MIT
#include "DesktopWev.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "LogText.h"

namespace testsupport {

std::optional<DesktopWev> DesktopWev::Start(const std::vector<std::string>& env,
                                            const std::vector<std::string>& argvPrefix, std::string& why) {
    if (const std::string missing = MissingTool({"wev", "stdbuf"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    ScratchDir dir("quilbe-wev");
    const std::string path = dir.str() + "/wev.log";
    const posix::UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Launch launch;
    launch.argv = argvPrefix;
    // wev block-buffers into a file; stdbuf execs it. The toplevel's
    // configures tell when the window has the focus.
    for (const char* a : {"stdbuf", "-oL", "wev", "-f", "wl_keyboard", "-f", "xdg_toplevel"}) launch.argv.push_back(a);
    launch.env = env;
    launch.in = kDevNull;
    launch.out = launch.err = log.get();
    launch.cwd = "/";
    std::optional<Child> child = Child::Start(launch, why);
    if (!child) return std::nullopt;
    DesktopWev wev(std::move(dir), std::move(*child));
    if (!PollUntil([&] { return wev.activated() || !wev.child_.running(); }, std::chrono::seconds(15)) ||
        !wev.activated()) {
        why = "wev's window did not get the focus: " + Tail(wev.log());
        return std::nullopt;
    }
    return wev;
}

std::string DesktopWev::log() const {
    return ReadFile(logPath());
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
            if (inConfigure) active = false;
        } else if (inConfigure && Trim(line) == "activated") {
            active = true;
        }
    }
    return active;
}

std::vector<WevKey> DesktopWev::keys() const {
    std::vector<WevKey> keys;
    for (WevEvent& e : events())
        if (e.kind == WevEvent::Kind::Key) keys.push_back(std::move(e.key));
    return keys;
}

std::string DesktopWev::text(bool withHeld) const {
    std::string text;
    for (const WevEvent& e : events()) {
        if (e.kind == WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
        if (e.kind == WevEvent::Kind::Enter && withHeld)
            for (const WevKey& k : e.held) text += k.utf8;
    }
    return text;
}

bool DesktopWev::waitUntil(const std::function<bool(const std::vector<WevEvent>&)>& done,
                           std::chrono::milliseconds limit) const {
    return PollUntil([&] { return done(events()); }, limit);
}

bool DesktopWev::waitKeys(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(
        [count](const std::vector<WevEvent>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const WevEvent& e) {
                       return e.kind == WevEvent::Kind::Key;
                   })) >= count;
        },
        limit);
}

} // namespace testsupport
