// SPDX-License-Identifier: MIT
// Child processes for tests and benchmarks: started tied to this process (they
// die with it at the latest), waited for with a bound, ended by their pid;
// tools on the PATH; scratch folders that go away at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace testsupport {

using namespace std::chrono_literals;

// The absolute path of an executable on the PATH (a name with a slash is
// taken as it is); empty when there is none.
std::string FindTool(const std::string& name);
// True when an executable of that name is on the PATH.
bool HaveTool(const std::string& name);
// The first of `names` that is not on the PATH; empty when all are.
std::string MissingTool(std::initializer_list<const char*> names);

// Where a standard descriptor of the child goes, when not a descriptor of ours.
inline constexpr int kInherit = -1;
inline constexpr int kDevNull = -2;

// Exit codes of a child that could not become the program.
inline constexpr int kCannotSwitchUser = 125;
inline constexpr int kCannotPrepare = 126;
inline constexpr int kCannotExec = 127;

struct User {
    uid_t uid;
    gid_t gid;
};

// How a child is started. Everything it needs is prepared before the fork:
// between fork and exec only async-signal-safe calls are allowed, and test
// processes have threads.
struct Launch {
    std::vector<std::string> argv;               // argv[0] is looked up on the PATH
    std::optional<std::vector<std::string>> env; // KEY=value; this process's when unset
    std::string cwd;                             // unchanged when empty
    std::optional<User> user;                    // needs root
    int deathSignal = SIGKILL;                   // when this process ends
    int in = kInherit;
    int out = kInherit;
    int err = kInherit;
    int fd3 = -1;                // becomes the child's descriptor 3 when given
    bool normalPriority = false; // nice 0, whatever this process runs at
};

// Starts the child; its pid, or -1 with the reason in `why`.
pid_t Start(const Launch& launch, std::string& why);

// A wait status as an exit code: -1 when the child did not end normally.
int ExitCode(int status);

// Waits for a child of ours at most `limit`; its wait status when it ended in
// time (it is reaped then; -1 when it was reaped already), nothing when it
// still runs.
std::optional<int> WaitEnd(pid_t pid, std::chrono::milliseconds limit);
// Waits at most `limit`, kills it after that; its wait status, or -1 when it
// had to be killed.
int WaitBounded(pid_t pid, std::chrono::milliseconds limit);
// Ends a child of ours gently (SIGTERM), then firmly after `grace`; its wait
// status, or -1 when it had to be killed.
int Terminate(pid_t pid, std::chrono::milliseconds grace = 5s);

// Any process, not only a child: a pidfd holds on to it, so a reused pid is
// never mistaken for it. Invalid when the process is gone.
posix::UniqueFd OpenPidfd(pid_t pid);
// True when the process of `pidfd` ended within `limit`.
bool PidfdEnded(int pidfd, std::chrono::milliseconds limit);

// A program run to its end.
struct RunResult {
    int exitCode = -1;   // -1 when it could not run, did not end normally or was killed
    std::string output;  // standard output and error (or why it could not run)
    bool killed = false; // it did not end within the bound
    int status = -1;     // its wait status, -1 when killed or not started
};
// Runs it at most `limit`, its standard output and error collected.
RunResult Run(Launch launch, std::chrono::milliseconds limit);

// A started child, ended (Terminate) when stopped or destroyed.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    static std::optional<Child> Start(const Launch& launch, std::string& why);
    // Started with its output and errors in the file `log` (made anew) and
    // its input from /dev/null.
    static std::optional<Child> StartLogged(Launch launch, const std::string& log, std::string& why);

    pid_t pid() const { return pid_; }
    // False once it ended (it is reaped then).
    bool running();
    // Waits for its end at most `limit` (killed after that); its exit code,
    // or -1 when it did not end normally or in time.
    int wait(std::chrono::milliseconds limit);
    void stop(std::chrono::milliseconds grace = 3s);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A fresh folder under the system's temporary one, removed with everything in
// it at the end. Throws std::system_error when it cannot be made.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view stem = "quilbe-test");
    ScratchDir(ScratchDir&& other) noexcept;
    ScratchDir& operator=(ScratchDir&& other) noexcept;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() { remove(); }

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    void remove();

private:
    std::filesystem::path path_;
};

} // namespace testsupport
