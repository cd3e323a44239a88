// A private Xvfb for display tests, and running the X tools the tests need.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testx {

// True when an executable of that name is on the PATH.
bool HaveTool(const std::string& name);

// Runs a program to its end, at most `limit` long (killed after that).
// Returns its exit status, or -1 when it could not run or was killed.
int RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Xvfb on a free display number, started with -noreset so a layout set by a
// test stays. It dies with the test process at the latest.
class Xvfb {
public:
    // Returns nothing and says why when the server cannot be started.
    static std::optional<Xvfb> Start(const std::vector<std::string>& extraArgs, std::string& why);

    Xvfb(Xvfb&& other) noexcept;
    Xvfb& operator=(Xvfb&& other) noexcept;
    Xvfb(const Xvfb&) = delete;
    ~Xvfb();

    const std::string& display() const { return display_; }
    // Ends the server and waits for it; the display is gone afterwards.
    void stop();

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

} // namespace testx
