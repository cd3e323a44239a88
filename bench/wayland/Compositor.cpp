// SPDX-License-Identifier: MIT
#include "wayland/Compositor.h"

#include <fstream>
#include <optional>

#include "BenchSupport.h"

namespace bench::wayland {

// Turns a failed compositor start into an exception that carries the fixture's reason, and tells a
// running process from a zombie by its state letter in procfs.
testsupport::Sway StartSway(bool xwayland) {
    std::string why;
    testsupport::Sway::Options options;
    options.layout = "us";
    options.xwayland = xwayland;
    std::optional<testsupport::Sway> sway = testsupport::Sway::Start(options, why);
    if (!sway) Fail("sway: " + why);
    Note("sway%s started in %lld ms", xwayland ? " (XWayland on)" : "",
         static_cast<long long>(sway->startupTime().count()));
    return std::move(*sway);
}

bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name may itself hold spaces or ')', so the last ')' counts: in "7 (a) b) S 1"
    // the state S stands two characters after it.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

} // namespace bench::wayland
