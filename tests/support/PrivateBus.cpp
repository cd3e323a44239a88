// SPDX-License-Identifier: MIT
#include "PrivateBus.h"

#include <csignal>
#include <fstream>

#include "LogText.h"

namespace testsupport {
namespace {

// Brings up a dbus-daemon from a configuration written on the spot. The text built here goes into
// the .conf file, the daemon's output goes into the .log file, and that log is polled until the
// address shows up in it. The daemon is held by a Child from the moment it starts, so each early
// return after that ends it as well.
std::string BusConfig(const std::string& type, const std::string& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>" +
           type + "</type>\n  <listen>unix:path=" + socket +
           "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n</busconfig>\n";
}

} // namespace

std::optional<Child> StartPrivateBus(const std::string& type, const std::string& socket, const std::string& stem,
                                     const std::vector<std::string>& env, std::string& why) {
    const std::string config = stem + ".conf", log = stem + ".log";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << BusConfig(type, socket);
        // Flushed before the check, so that a write error still in the buffer shows here; the
        // block then closes the file before the daemon reads it.
        if (!out.flush()) {
            why = "cannot write " + config;
            return std::nullopt;
        }
    }
    Launch launch;
    launch.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"};
    launch.env = env;
    launch.cwd = "/";
    // SIGTERM lets it remove its socket.
    launch.deathSignal = SIGTERM;
    std::optional<Child> bus = Child::StartLogged(launch, log, why);
    if (!bus) return std::nullopt;
    // The log may be read while the line is half written, so the address counts only with its line
    // end.
    const auto printed = [&] {
        const std::string text = ReadFile(log);
        return text.starts_with("unix:") && text.find('\n') != std::string::npos;
    };
    // A daemon that exits ends the polling before the 10 s are up, so printed() is asked again to
    // tell the two cases apart.
    if (!PollUntil([&] { return printed() || !bus->running(); }, 10s) || !printed()) {
        why = "the " + type + " bus did not start: " + Tail(ReadFile(log));
        return std::nullopt;
    }
    return bus;
}

} // namespace testsupport
