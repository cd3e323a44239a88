// SPDX-License-Identifier: MIT
#include "SwayUser.h"

#include <pwd.h>

#include <vector>

namespace testsupport {
namespace {

// Looks a name up in the user database, runs useradd only when it is absent, then looks again:
// that second lookup, not useradd's exit code, decides the result. Only the numeric ids leave
// LookUpUser, as the strings in passwd point into its local buffer.
std::optional<testsupport::User> LookUpUser(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // An absent user is no error to getpwnam_r: it returns 0 and leaves found null.
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return testsupport::User{pw.pw_uid, pw.pw_gid};
}

} // namespace

std::optional<testsupport::User> EnsureUser(const std::string& name, std::string& why) {
    if (auto user = LookUpUser(name)) return user;
    testsupport::Launch add;
    add.argv = {"useradd",      "--system", "--no-create-home",  "--home-dir",
                "/nonexistent", "--shell",  "/usr/sbin/nologin", name};
    add.in = testsupport::kDevNull;
    add.cwd = "/";
    const testsupport::RunResult r = testsupport::Run(add, std::chrono::seconds(30));
    // Another test may have made it meanwhile.
    if (auto user = LookUpUser(name)) return user;
    why = r.exitCode != 0 ? "cannot create user " + name + ": " + r.output : "user " + name + " is missing";
    return std::nullopt;
}

} // namespace testsupport
