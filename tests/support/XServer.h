// SPDX-License-Identifier: MIT
// A private Xvfb for display tests and benchmarks, and running the X tools
// they need. The one way this project starts an X server from C++.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"

namespace testsupport {

// Runs a program to its end, at most `limit` long (killed after that), its
// standard output dropped. Returns its exit status, or -1 when it could not
// run or was killed.
int RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Xvfb on a free display number, started with -noreset so a layout set by a
// test stays. It dies with the starting process at the latest (SIGTERM, which
// lets it remove its lock file and socket).
struct XvfbOptions {
    std::string screen = "320x200x24";
    std::string log;             // its output, appended; dropped when empty
    bool normalPriority = false; // nice 0 whatever the starter runs at
};

class Xvfb {
public:
    // Returns nothing and says why when the server cannot be started.
    static std::optional<Xvfb> Start(const std::vector<std::string>& extraArgs, std::string& why,
                                     const XvfbOptions& options = {});

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&& other) noexcept;
    Xvfb(const Xvfb&) = delete;
    ~Xvfb();

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Ends the server and waits for it; the display is gone afterwards.
    void stop();

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

} // namespace testsupport
