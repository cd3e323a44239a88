// SPDX-License-Identifier: MIT
// The headless sway: started as its own user in a runtime folder of its own,
// driven through swaymsg, and the clients it serves run and ended by pid.
#include "Sway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include "LogText.h"
#include "SwayUser.h"

// Start fills a scratch directory with a config, a log, a home and a runtime folder, launches sway
// on it, polls until the IPC socket answers, then finds the Wayland socket and, if asked, the
// XWayland display. launchFor picks the environment, user and folder for what is run: Msg, Query
// and Focus reach sway through SwayMsg, while Run and Spawn start other programs. pid_ and base_
// mark what an object still owns; moves hand them over, and stop ends the processes before it
// removes the directory.
extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

// Old entries are erased before the new one is added, so the name ends up in the list exactly
// once.
void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
}

void UnsetVar(std::vector<std::string>& env, const std::string& name) {
    // The "=" makes the whole name match: "LANG=" leaves an entry such as "LANGUAGE=en" alone.
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link counts even when its target is missing.
    return ::lstat(path.c_str(), &st) == 0;
}

// The Xwayland serving `display` for `uid`: wlroots double-forks it, so it is
// no child of ours or of sway's; it is found by its exact command line.
pid_t FindXwayland(const std::string& display, uid_t uid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Processes are the entries of /proc with purely numeric names; the name is converted to
        // the pid below.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat st {};
        // A process can end between the listing and this call; it is then skipped like one of
        // another user.
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes, so the first NUL ends the program
        // name and the display is expected right after it.
        const std::size_t firstEnd = cmdline.find('\0');
        if (firstEnd == std::string::npos) continue;
        const std::string exe = cmdline.substr(0, firstEnd);
        if (!exe.ends_with("Xwayland")) continue;
        // The closing NUL is part of the comparison, so ":0" does not match ":01". For "Xwayland",
        // ":0" firstEnd is 8, and the 3 bytes from 9 on must be ':', '0' and NUL.
        if (cmdline.compare(firstEnd + 1, display.size() + 1, display + '\0') == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

} // namespace

std::string Client::log() const {
    return ReadFile(log_);
}

std::optional<Sway> Sway::Start(const Options& options, std::string& why) {
    if (const std::string missing = testsupport::MissingTool({"sway", "swaymsg"}); !missing.empty()) {
        why = missing + " is not installed";
        return std::nullopt;
    }
    // Filled in step by step. Each early return below destroys it, and stop() then cleans up as
    // far as pid_ and base_ were set.
    Sway sway;
    if (::geteuid() == 0) {
        // sway refuses root; a user of its own keeps the test's files apart.
        const auto user = EnsureUser(options.user, why);
        if (!user) return std::nullopt;
        sway.uid_ = user->uid;
        sway.gid_ = user->gid;
        sway.switchUser_ = true;
    } else {
        sway.uid_ = ::getuid();
        sway.gid_ = ::getgid();
    }

    try {
        // A failure here is thrown; it is turned into `why` so that the caller gets it the same
        // way as the other failures.
        sway.base_.emplace("quilbe-sway");
    } catch (const std::system_error& e) {
        why = e.what();
        return std::nullopt;
    }
    const std::string base = sway.base_->str();
    sway.runtimeDir_ = base + "/run";
    sway.home_ = base + "/home";
    sway.log_ = base + "/sway.log";
    const std::string config = base + "/config";
    // From here on the destructor removes the directory.
    if (::chmod(base.c_str(), 0755) != 0 || ::mkdir(sway.runtimeDir_.c_str(), 0700) != 0 ||
        ::mkdir(sway.home_.c_str(), 0700) != 0 || ::chown(sway.runtimeDir_.c_str(), sway.uid_, sway.gid_) != 0 ||
        ::chown(sway.home_.c_str(), sway.uid_, sway.gid_) != 0) {
        why = std::string("cannot prepare the runtime directory: ") + std::strerror(errno);
        return std::nullopt;
    }
    {
        std::ofstream out(config);
        out << "xwayland " << (options.xwayland ? "enable" : "disable") << "\n"
            << "input type:keyboard {\n    xkb_layout " << options.layout << "\n";
        if (!options.variant.empty()) out << "    xkb_variant " << options.variant << "\n";
        out << "}\n"
            // Small, to keep the software renderer cheap.
            << "output HEADLESS-1 resolution 640x480\n";
        if (!out) {
            why = "cannot write the sway configuration";
            return std::nullopt;
        }
    }
    ::chmod(config.c_str(), 0644);

    const posix::UniqueFd log(::open(sway.log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) {
        why = std::string("cannot open the sway log: ") + std::strerror(errno);
        return std::nullopt;
    }
    testsupport::Launch launch = sway.launchFor({"sway", "--config", config}, As::SwayUser);
    const char* path = std::getenv("PATH");
    // Replaces the whole environment from launchFor, which at this point would carry empty
    // WAYLAND_DISPLAY and SWAYSOCK entries, since neither socket is known yet. The WLR_ variables
    // choose the headless backend and software rendering, and let wlroots start without input
    // devices.
    launch.env = std::vector<std::string>{std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                                          "HOME=" + sway.home_,
                                          "XDG_RUNTIME_DIR=" + sway.runtimeDir_,
                                          "WLR_BACKENDS=headless",
                                          "WLR_RENDERER=pixman",
                                          "WLR_LIBINPUT_NO_DEVICES=1",
                                          "LC_ALL=C.UTF-8"};
    launch.out = launch.err = log.get();
    // SIGTERM lets sway end XWayland and remove its sockets.
    launch.deathSignal = SIGTERM;
    const auto started = Clock::now();
    sway.pid_ = testsupport::Start(launch, why);
    if (sway.pid_ < 0) return std::nullopt;

    // sway builds the name of its IPC socket from its uid and pid, so the path is known before the
    // socket exists: uid 1000 and pid 42 give sway-ipc.1000.42.sock.
    sway.swaySock_ =
        sway.runtimeDir_ + "/sway-ipc." + std::to_string(sway.uid_) + "." + std::to_string(sway.pid_) + ".sock";
    const auto deadline = started + 20s;
    bool ready = false;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(sway.pid_, &status, WNOHANG) == sway.pid_) {
            // waitpid has reaped the process, so its pid may be reused; with -1 the destructor
            // does not signal a stranger.
            sway.pid_ = -1;
            why = "sway ended at once: " + Tail(sway.log());
            return std::nullopt;
        }
        // The socket file alone does not prove that sway serves it, so a query must succeed too.
        // Checking for the file first saves starting swaymsg in vain.
        if (Exists(sway.swaySock_) && sway.Query("get_version")) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!ready) {
        why = "sway did not answer in time: " + Tail(sway.log());
        return std::nullopt;
    }
    sway.startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sway.runtimeDir_, ec)) {
        const std::string name = entry.path().filename().string();
        // The Wayland socket comes with a lock file beside it: of "wayland-1" and "wayland-1.lock"
        // only the first is the display.
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) sway.waylandDisplay_ = name;
    }
    if (sway.waylandDisplay_.empty()) {
        why = "sway made no Wayland socket: " + Tail(sway.log());
        return std::nullopt;
    }

    if (options.xwayland) {
        // sway puts XWayland's DISPLAY into the environment of what it runs;
        // the file is renamed into place so no half-written one is read.
        const std::string file = sway.home_ + "/display";
        // A zero result means that sway accepted the exec, not that the shell command has
        // finished, hence the wait for the file below.
        if (sway.Msg("exec printenv DISPLAY > " + file + ".part && mv " + file + ".part " + file) != 0) {
            why = "swaymsg exec failed";
            return std::nullopt;
        }
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && !Exists(file)) std::this_thread::sleep_for(10ms);
        // printenv ends its output with a line feed, which must not become part of DISPLAY: ":0\n"
        // is cut to ":0".
        std::string display = ReadFile(file);
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
        if (display.empty()) {
            why = "sway has no XWayland display: " + Tail(sway.log());
            return std::nullopt;
        }
        sway.xDisplay_ = display;
    }
    return sway;
}

// The members have their default values before the assignment runs, so the stop() in it finds pid_
// -1 and no base_ and ends nothing.
Sway::Sway(Sway&& other) noexcept {
    *this = std::move(other);
}

Sway& Sway::operator=(Sway&& other) noexcept {
    if (this != &other) {
        // Ends the sway held so far while its pid and directory are still known; overwriting them
        // first would leave both behind.
        stop();
        // With -1 left in the source, its destructor does not end the sway that now belongs here.
        pid_ = std::exchange(other.pid_, -1);
        uid_ = other.uid_;
        gid_ = other.gid_;
        switchUser_ = other.switchUser_;
        // Moving an optional leaves the source engaged; the exchange empties it, so only this
        // object still holds the directory.
        base_ = std::exchange(other.base_, std::nullopt);
        runtimeDir_ = std::move(other.runtimeDir_);
        home_ = std::move(other.home_);
        waylandDisplay_ = std::move(other.waylandDisplay_);
        xDisplay_ = std::move(other.xDisplay_);
        swaySock_ = std::move(other.swaySock_);
        log_ = std::move(other.log_);
        startup_ = other.startup_;
        spawned_ = other.spawned_;
    }
    return *this;
}

Sway::~Sway() {
    stop();
}

// Can be called again: the first call leaves pid_ at -1 and base_ empty, so the destructor after
// an explicit stop() finds nothing to do. The directory goes last, since the processes use the
// sockets and files in it.
void Sway::stop() {
    if (pid_ > 0) {
        // Held from before sway ends, so a reused pid cannot be mistaken for it.
        const pid_t xwayland = xDisplay_.empty() ? -1 : FindXwayland(xDisplay_, uid_);
        const posix::UniqueFd xfd = testsupport::OpenPidfd(xwayland);
        testsupport::Terminate(std::exchange(pid_, -1), 5s);
        // XWayland ends on its own once its compositor is gone; it is no
        // child of ours, so its end is watched through the pidfd.
        if (xfd && !testsupport::PidfdEnded(xfd.get(), 5s)) {
            ::syscall(SYS_pidfd_send_signal, xfd.get(), SIGKILL, nullptr, 0);
            testsupport::PidfdEnded(xfd.get(), 2s);
        }
    }
    base_.reset();
}

std::string Sway::log() const {
    return ReadFile(log_);
}

pid_t Sway::xwaylandPid() const {
    // Searches /proc afresh at each call, so the answer follows XWayland's coming and going; after
    // stop() it is -1.
    return pid_ > 0 && !xDisplay_.empty() ? FindXwayland(xDisplay_, uid_) : -1;
}

std::vector<std::string> Sway::environment(As as) const {
    std::vector<std::string> env;
    if (as == As::Self) {
        env = CurrentEnvironment();
        // WAYLAND_SOCKET would take precedence over WAYLAND_DISPLAY in libwayland, and an
        // inherited DISPLAY or I3SOCK would point to the surrounding session instead of this sway.
        for (const char* name : {"WAYLAND_SOCKET", "DISPLAY", "I3SOCK", "LANG", "LANGUAGE"}) UnsetVar(env, name);
        // libwayland uses an absolute path as it stands, so the XDG_RUNTIME_DIR inherited from
        // this process can stay as it is.
        SetVar(env, "WAYLAND_DISPLAY", socketPath());
    } else {
        const char* path = std::getenv("PATH");
        env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        env.push_back("HOME=" + home_);
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
        // A bare name, which libwayland looks up in the XDG_RUNTIME_DIR set just above.
        env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
        if (!xDisplay_.empty()) env.push_back("DISPLAY=" + xDisplay_);
    }
    SetVar(env, "SWAYSOCK", swaySock_);
    SetVar(env, "LC_ALL", "C.UTF-8");
    return env;
}

int Sway::Msg(const std::string& command, std::string* reply) const {
    // The "--" ends swaymsg's options, so a command that begins with a dash is not taken for one.
    // The command stays a single argument, spaces and brackets included.
    return SwayMsg({"swaymsg", "--socket", swaySock_, "--", command}, reply);
}

std::optional<std::string> Sway::Query(const std::string& type) const {
    std::string reply;
    // --raw keeps swaymsg from reformatting the JSON for reading.
    if (SwayMsg({"swaymsg", "--raw", "--socket", swaySock_, "--type", type}, &reply) != 0) return std::nullopt;
    return reply;
}

// Runs as this process's own user, with the socket named on the command line by Msg and Query. The
// output is handed over whatever the exit code, so a caller can see sway's error text.
int Sway::SwayMsg(const std::vector<std::string>& argv, std::string* reply) const {
    RunResult r = testsupport::Run(launchFor(argv, As::Self), 10s);
    if (reply) *reply = std::move(r.output);
    return r.exitCode;
}

bool Sway::Focus(const std::string& criteria, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    // Tries at least once, even with a limit of zero. A failed command is simply tried again,
    // since a window that is not mapped yet matches no criteria. The limit is checked between
    // tries, so a slow swaymsg can carry the last one past it.
    do {
        if (Msg(criteria + " focus") == 0) return true;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
}

// Standard input from /dev/null; the working folder one the user can enter.
testsupport::Launch Sway::launchFor(const std::vector<std::string>& argv, As as) const {
    testsupport::Launch launch;
    launch.argv = argv;
    launch.env = environment(as);
    launch.in = testsupport::kDevNull;
    launch.cwd = "/";
    if (as == As::SwayUser) {
        // The user is switched only when the tests run as root; otherwise sway already runs as the
        // current user and no switch is needed.
        if (switchUser_) launch.user = testsupport::User{uid_, gid_};
        launch.cwd = home_;
    }
    return launch;
}

RunResult Sway::Run(const std::vector<std::string>& argv, As as, std::chrono::milliseconds limit) const {
    return testsupport::Run(launchFor(argv, as), limit);
}

std::string Sway::freshLogPath(const std::string& stem) const {
    // The directory part is dropped so that the log lands in base_, and the counter keeps names
    // apart: a first Spawn of "/usr/bin/wev" gives "wev-1.log", a second one "wev-2.log". base_
    // must be set, so this cannot be called after stop().
    return base_->str() + "/" + fs::path(stem).filename().string() + "-" + std::to_string(++spawned_) + ".log";
}

std::optional<Client> Sway::Spawn(const std::vector<std::string>& argv, As as, std::string& why) const {
    // argv[0] names the log file below, so an empty list has to be turned away first.
    if (argv.empty()) {
        why = "nothing to run";
        return std::nullopt;
    }
    std::string path = freshLogPath(argv[0]);
    const posix::UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!log) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    testsupport::Launch launch = launchFor(argv, as);
    // Both streams share one descriptor and so one file position; neither overwrites the other's
    // output.
    launch.out = launch.err = log.get();
    auto child = testsupport::Child::Start(launch, why);
    if (!child) return std::nullopt;
    return Client(std::move(*child), std::move(path));
}

} // namespace testsupport
