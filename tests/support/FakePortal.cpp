// SPDX-License-Identifier: MIT
#include "FakePortal.h"

#include <signal.h>

#include <cstdlib>

#include "LogText.h"
#include "PrivateBus.h"

namespace testsupport {

std::optional<FakePortal> FakePortal::Start(const std::vector<std::string>& args, std::string& why) {
    if (const std::string missing = MissingTool({"dbus-daemon"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    FakePortal p;
    p.dir_.emplace("quilbe-portal");
    const std::string base = p.dir_->str();
    const std::string socket = base + "/bus";
    std::vector<std::string> env;
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::optional<Child> bus = StartPrivateBus("session", socket, base + "/session-bus", env, why);
    if (!bus) return std::nullopt;
    p.bus_ = std::move(*bus);
    p.address_ = "unix:path=" + socket;

    Launch launch;
    launch.argv = {QUILBE_PORTAL_DESKTOP, "frontend", "--log", base + "/requests"};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = env;
    launch.env->push_back("DBUS_SESSION_BUS_ADDRESS=" + p.address_);
    const std::string log = base + "/frontend.log";
    std::optional<Child> portal = Child::StartLogged(launch, log, why);
    if (!portal) return std::nullopt;
    p.portal_ = std::move(*portal);
    const auto ready = [&] { return ReadFile(log).starts_with("ready\n"); };
    // An exit ends the poll as well, so ready() decides afterwards.
    if (!PollUntil([&] { return ready() || !p.portal_.running(); }, 10s) || !ready()) {
        why = "the portal stand-in did not start: " + Tail(ReadFile(log));
        return std::nullopt;
    }
    return p;
}

std::string FakePortal::requests() const {
    return ReadFile(dir_->str() + "/requests");
}

// A pid of 0 must not reach kill(): it would signal the caller's whole process group.
void FakePortal::signal(int signal) {
    if (portal_.pid() > 0) ::kill(portal_.pid(), signal);
}

} // namespace testsupport
