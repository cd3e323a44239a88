#include "Sway.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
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
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace testway {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string FindTool(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string file = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(file.c_str(), X_OK) == 0) return file;
        start = end + 1;
    }
    return {};
}

bool PidfdEnded(int pidfd, std::chrono::milliseconds limit) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

bool Ended(pid_t pid, std::chrono::milliseconds limit) {
    // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw call.
    const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) return true; // already reaped or not ours
    return PidfdEnded(pidfd.get(), limit);
}

// Waits for the child at most `limit`, kills it after that; its wait status,
// or -1 when it had to be killed.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
    const bool ended = Ended(pid, limit);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return ended ? status : -1;
}

// Ends a child of ours gently, then firmly; its wait status or -1.
int Terminate(pid_t pid, std::chrono::milliseconds grace) {
    ::kill(pid, SIGTERM);
    return Reap(pid, grace);
}

// Everything a child needs, prepared before fork: between fork and exec only
// async-signal-safe calls are allowed, and test processes have threads.
struct Launch {
    std::string exe;
    std::vector<std::string> argvStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd = "/";
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int deathSignal = SIGKILL;

    bool prepare(const std::vector<std::string>& args, std::vector<std::string> env, std::string& why) {
        if (args.empty()) {
            why = "nothing to run";
            return false;
        }
        exe = FindTool(args[0]);
        if (exe.empty()) {
            why = args[0] + " is not installed";
            return false;
        }
        argvStore = args;
        envStore = std::move(env);
        for (std::string& a : argvStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        return true;
    }

    // Starts it with standard output and error on `out`; its pid, or -1.
    pid_t start(int out, std::string& why) {
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            if (null >= 0) ::close(null);
            return -1;
        }
        if (pid == 0) {
            if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
            // After the change of user, which clears the death signal.
            if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != parent) ::_exit(126);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
            if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(126);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (null >= 0) ::close(null);
        return pid;
    }
};

RunResult RunPrepared(Launch& launch, std::chrono::milliseconds limit) {
    RunResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    std::string why;
    const pid_t pid = launch.start(writeEnd.get(), why);
    writeEnd.reset();
    if (pid < 0) {
        result.output = why;
        return result;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{readEnd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int status = Reap(pid, std::max(left, std::chrono::milliseconds(0)));
    result.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> CurrentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    return env;
}

void SetVar(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
}

void UnsetVar(std::vector<std::string>& env, const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Tail(const std::string& text, std::size_t max = 1500) {
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<passwd> LookUpUser(const std::string& name, std::vector<char>& buffer) {
    buffer.assign(16384, 0);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return pw;
}

// The Xwayland serving `display` for `uid`: wlroots double-forks it, so it is
// no child of ours or of sway's; it is found by its exact command line.
pid_t FindXwayland(const std::string& display, uid_t uid) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
        const std::size_t firstEnd = cmdline.find('\0');
        if (firstEnd == std::string::npos) continue;
        const std::string exe = cmdline.substr(0, firstEnd);
        if (!exe.ends_with("Xwayland")) continue;
        if (cmdline.compare(firstEnd + 1, display.size() + 1, display + '\0') == 0)
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

} // namespace

bool HaveTool(const std::string& name) {
    return !FindTool(name).empty();
}

// ---- Client -----------------------------------------------------------------

Client::Client(Client&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), log_(std::move(other.log_)), status_(other.status_) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        log_ = std::move(other.log_);
        status_ = other.status_;
    }
    return *this;
}

Client::~Client() {
    stop();
}

std::string Client::log() const {
    return ReadFile(log_);
}

bool Client::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = status;
    pid_ = -1;
    return false;
}

int Client::wait(std::chrono::milliseconds limit) {
    if (pid_ > 0) {
        status_ = Reap(pid_, limit);
        pid_ = -1;
    }
    return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void Client::stop() {
    if (pid_ <= 0) return;
    status_ = Terminate(pid_, 3s);
    pid_ = -1;
}

// ---- Sway -------------------------------------------------------------------

std::optional<Sway> Sway::Start(const Options& options, std::string& why) {
    for (const char* tool : {"sway", "swaymsg"}) {
        if (!HaveTool(tool)) {
            why = std::string(tool) + " is not installed";
            return std::nullopt;
        }
    }
    Sway sway;
    if (::geteuid() == 0) {
        // sway refuses root; a user of its own keeps the test's files apart.
        std::vector<char> buffer;
        if (!LookUpUser(options.user, buffer)) {
            Launch add;
            if (!add.prepare({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                              "/usr/sbin/nologin", options.user},
                             CurrentEnvironment(), why))
                return std::nullopt;
            const RunResult r = RunPrepared(add, 30s);
            // Another test may have made it meanwhile.
            if (r.exitCode != 0 && !LookUpUser(options.user, buffer)) {
                why = "cannot create user " + options.user + ": " + r.output;
                return std::nullopt;
            }
        }
        const auto pw = LookUpUser(options.user, buffer);
        if (!pw) {
            why = "user " + options.user + " is missing";
            return std::nullopt;
        }
        sway.uid_ = pw->pw_uid;
        sway.gid_ = pw->pw_gid;
        sway.switchUser_ = true;
    } else {
        sway.uid_ = ::getuid();
        sway.gid_ = ::getgid();
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilbe-sway-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return std::nullopt;
    }
    sway.base_ = pattern;
    sway.runtimeDir_ = sway.base_ + "/run";
    sway.home_ = sway.base_ + "/home";
    sway.log_ = sway.base_ + "/sway.log";
    const std::string config = sway.base_ + "/config";
    // From here on the destructor removes the directory.
    if (::chmod(sway.base_.c_str(), 0755) != 0 || ::mkdir(sway.runtimeDir_.c_str(), 0700) != 0 ||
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

    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    env.push_back("HOME=" + sway.home_);
    env.push_back("XDG_RUNTIME_DIR=" + sway.runtimeDir_);
    env.push_back("WLR_BACKENDS=headless");
    env.push_back("WLR_RENDERER=pixman");
    env.push_back("WLR_LIBINPUT_NO_DEVICES=1");
    env.push_back("LC_ALL=C.UTF-8");
    Launch launch;
    if (!launch.prepare({"sway", "--config", config}, env, why)) return std::nullopt;
    launch.switchUser = sway.switchUser_;
    launch.uid = sway.uid_;
    launch.gid = sway.gid_;
    launch.cwd = sway.home_;
    // SIGTERM lets sway end XWayland and remove its sockets.
    launch.deathSignal = SIGTERM;

    const Fd log(::open(sway.log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log.get() < 0) {
        why = std::string("cannot open the sway log: ") + std::strerror(errno);
        return std::nullopt;
    }
    const auto started = Clock::now();
    sway.pid_ = launch.start(log.get(), why);
    if (sway.pid_ < 0) return std::nullopt;

    sway.swaySock_ =
        sway.runtimeDir_ + "/sway-ipc." + std::to_string(sway.uid_) + "." + std::to_string(sway.pid_) + ".sock";
    const auto deadline = started + 20s;
    bool ready = false;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(sway.pid_, &status, WNOHANG) == sway.pid_) {
            sway.pid_ = -1;
            why = "sway ended at once: " + Tail(sway.log());
            return std::nullopt;
        }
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
        if (sway.Msg("exec printenv DISPLAY > " + file + ".part && mv " + file + ".part " + file) != 0) {
            why = "swaymsg exec failed";
            return std::nullopt;
        }
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until && !Exists(file)) std::this_thread::sleep_for(10ms);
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

Sway::Sway(Sway&& other) noexcept {
    *this = std::move(other);
}

Sway& Sway::operator=(Sway&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
        uid_ = other.uid_;
        gid_ = other.gid_;
        switchUser_ = other.switchUser_;
        base_ = std::exchange(other.base_, std::string());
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

void Sway::stop() {
    if (pid_ > 0) {
        // Held from before sway ends, so a reused pid cannot be mistaken for it.
        const pid_t xwayland = xDisplay_.empty() ? -1 : FindXwayland(xDisplay_, uid_);
        const Fd xfd(xwayland > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, xwayland, 0)) : -1);
        Terminate(pid_, 5s);
        pid_ = -1;
        // XWayland ends on its own once its compositor is gone; it is no
        // child of ours, so its end is watched through the pidfd.
        if (xfd.get() >= 0 && !PidfdEnded(xfd.get(), 5s)) {
            ::syscall(SYS_pidfd_send_signal, xfd.get(), SIGKILL, nullptr, 0);
            PidfdEnded(xfd.get(), 2s);
        }
    }
    if (!base_.empty()) {
        std::error_code ec;
        fs::remove_all(base_, ec);
        base_.clear();
    }
}

std::string Sway::log() const {
    return ReadFile(log_);
}

pid_t Sway::xwaylandPid() const {
    return pid_ > 0 && !xDisplay_.empty() ? FindXwayland(xDisplay_, uid_) : -1;
}

std::vector<std::string> Sway::environment(As as) const {
    std::vector<std::string> env;
    if (as == As::Self) {
        env = CurrentEnvironment();
        for (const char* name : {"WAYLAND_SOCKET", "DISPLAY", "I3SOCK", "LANG", "LANGUAGE"}) UnsetVar(env, name);
        SetVar(env, "WAYLAND_DISPLAY", socketPath());
    } else {
        const char* path = std::getenv("PATH");
        env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        env.push_back("HOME=" + home_);
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
        env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
        if (!xDisplay_.empty()) env.push_back("DISPLAY=" + xDisplay_);
    }
    SetVar(env, "SWAYSOCK", swaySock_);
    SetVar(env, "LC_ALL", "C.UTF-8");
    return env;
}

int Sway::Msg(const std::string& command, std::string* reply) const {
    return SwayMsg({"swaymsg", "--socket", swaySock_, "--", command}, reply);
}

std::optional<std::string> Sway::Query(const std::string& type) const {
    std::string reply;
    if (SwayMsg({"swaymsg", "--raw", "--socket", swaySock_, "--type", type}, &reply) != 0) return std::nullopt;
    return reply;
}

int Sway::SwayMsg(const std::vector<std::string>& argv, std::string* reply) const {
    Launch launch;
    std::string why;
    if (!launch.prepare(argv, environment(As::Self), why)) {
        if (reply) *reply = why;
        return -1;
    }
    RunResult r = RunPrepared(launch, 10s);
    if (reply) *reply = std::move(r.output);
    return r.exitCode;
}

bool Sway::Focus(const std::string& criteria, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
        if (Msg(criteria + " focus") == 0) return true;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    return false;
}

RunResult Sway::Run(const std::vector<std::string>& argv, As as, std::chrono::milliseconds limit) const {
    Launch launch;
    std::string why;
    if (!launch.prepare(argv, environment(as), why)) return RunResult{-1, why};
    if (as == As::SwayUser) {
        launch.switchUser = switchUser_;
        launch.uid = uid_;
        launch.gid = gid_;
        launch.cwd = home_;
    }
    return RunPrepared(launch, limit);
}

std::string Sway::freshLogPath(const std::string& stem) const {
    return base_ + "/" + fs::path(stem).filename().string() + "-" + std::to_string(++spawned_) + ".log";
}

std::optional<Client> Sway::Spawn(const std::vector<std::string>& argv, As as, std::string& why) const {
    Launch launch;
    if (!launch.prepare(argv, environment(as), why)) return std::nullopt;
    if (as == As::SwayUser) {
        launch.switchUser = switchUser_;
        launch.uid = uid_;
        launch.gid = gid_;
        launch.cwd = home_;
    }
    std::string path = freshLogPath(argv[0]);
    const Fd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log.get() < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = launch.start(log.get(), why);
    if (pid < 0) return std::nullopt;
    return Client(pid, std::move(path));
}

// ---- wev ----------------------------------------------------------------------

namespace {

std::vector<std::string_view> CompleteLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// The unsigned number after `key` in `line` (in `base`); 0 when absent.
std::uint32_t NumberAfter(std::string_view line, std::string_view key, int base = 10) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    const std::string rest(line.substr(at + key.size()));
    return static_cast<std::uint32_t>(std::strtoul(rest.c_str(), nullptr, base));
}

// "sym: a            (97), utf8: 'a'" from lines[i]; the text may hold a line
// feed and so go on over further lines. Advances i to its last line; false
// when it is not complete yet.
bool ParseSym(const std::vector<std::string_view>& lines, std::size_t& i, WevKey& key) {
    const std::string_view line = Trim(lines[i]);
    std::string_view rest = line.substr(4); // after "sym:"
    rest = Trim(rest);
    key.sym = std::string(rest.substr(0, rest.find(' ')));
    key.keysym = NumberAfter(rest, "(");
    const std::string_view marker = "utf8: '";
    const std::size_t at = lines[i].find(marker);
    if (at == std::string_view::npos) return false;
    std::string text(lines[i].substr(at + marker.size()));
    while (text.empty() || text.back() != '\'') {
        if (i + 1 >= lines.size()) return false;
        text += '\n';
        text += lines[++i];
    }
    text.pop_back();
    key.utf8 = std::move(text);
    return true;
}

} // namespace

std::vector<WevEvent> ParseWev(std::string_view log) {
    const std::vector<std::string_view> lines = CompleteLines(log);
    std::vector<WevEvent> events;
    std::optional<WevEvent> pending;
    auto flushEnter = [&] {
        if (pending && pending->kind == WevEvent::Kind::Enter) events.push_back(std::move(*pending));
        pending.reset();
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with("[")) {
            flushEnter();
            const std::size_t close = line.find("] ");
            if (close == std::string_view::npos || line.substr(0, close).find("wl_keyboard") == std::string_view::npos)
                continue;
            const std::string_view body = line.substr(close + 2);
            WevEvent e;
            if (body.starts_with("keymap:")) {
                e.kind = WevEvent::Kind::Keymap;
                events.push_back(e);
            } else if (body.starts_with("enter:")) {
                e.kind = WevEvent::Kind::Enter;
                pending = e;
            } else if (body.starts_with("leave:")) {
                e.kind = WevEvent::Kind::Leave;
                events.push_back(e);
            } else if (body.starts_with("key:")) {
                e.kind = WevEvent::Kind::Key;
                // "serial: ..; time: ..; key: 9; state: 1 (pressed)": the
                // first "key: " is the event's name.
                e.key.code = NumberAfter(body.substr(4), "key: ");
                e.key.pressed = NumberAfter(body, "state: ") == 1;
                pending = e;
            } else if (body.starts_with("modifiers:")) {
                e.kind = WevEvent::Kind::Modifiers;
                e.modifiers.group = NumberAfter(body, "group: ");
                pending = e;
            }
            continue;
        }
        if (!pending) continue;
        const std::string_view item = Trim(line);
        if (item.starts_with("sym:")) {
            WevKey key;
            if (!ParseSym(lines, i, key)) break; // still being written
            if (pending->kind == WevEvent::Kind::Enter) {
                pending->held.push_back(std::move(key));
            } else if (pending->kind == WevEvent::Kind::Key) {
                key.pressed = pending->key.pressed;
                key.code = pending->key.code;
                pending->key = std::move(key);
                events.push_back(std::move(*pending));
                pending.reset();
            }
        } else if (pending->kind == WevEvent::Kind::Modifiers) {
            if (item.starts_with("depressed:"))
                pending->modifiers.depressed = NumberAfter(item, ": ", 16);
            else if (item.starts_with("latched:"))
                pending->modifiers.latched = NumberAfter(item, ": ", 16);
            else if (item.starts_with("locked:")) {
                pending->modifiers.locked = NumberAfter(item, ": ", 16);
                events.push_back(std::move(*pending));
                pending.reset();
            }
        }
    }
    flushEnter();
    return events;
}

std::optional<Wev> Wev::Start(const Sway& sway, std::string& why) {
    for (const char* tool : {"wev", "stdbuf"}) {
        if (!HaveTool(tool)) {
            why = std::string(tool) + " is not installed";
            return std::nullopt;
        }
    }
    // wev block-buffers into a file; stdbuf execs it, so the pid is wev's.
    auto client = sway.Spawn({"stdbuf", "-oL", "wev", "-f", "wl_keyboard"}, As::SwayUser, why);
    if (!client) return std::nullopt;
    Wev wev(std::move(*client));
    if (!sway.Focus(wev.criteria(), 15s)) {
        why = "wev's window did not appear: " + Tail(wev.log());
        return std::nullopt;
    }
    return wev;
}

std::string Wev::criteria() const {
    return "[pid=" + std::to_string(client_.pid()) + "]";
}

std::vector<WevKey> Wev::keys() const {
    std::vector<WevKey> keys;
    for (WevEvent& e : events())
        if (e.kind == WevEvent::Kind::Key) keys.push_back(std::move(e.key));
    return keys;
}

std::vector<WevModifiers> Wev::modifiers() const {
    std::vector<WevModifiers> out;
    for (const WevEvent& e : events())
        if (e.kind == WevEvent::Kind::Modifiers) out.push_back(e.modifiers);
    return out;
}

std::string Wev::text(bool withHeld) const {
    std::string text;
    for (const WevEvent& e : events()) {
        if (e.kind == WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
        if (e.kind == WevEvent::Kind::Enter && withHeld)
            for (const WevKey& k : e.held) text += k.utf8;
    }
    return text;
}

bool Wev::waitUntil(const std::function<bool(const std::vector<WevEvent>&)>& done,
                    std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (done(events())) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool Wev::waitKeys(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(
        [count](const std::vector<WevEvent>& events) {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const WevEvent& e) {
                       return e.kind == WevEvent::Kind::Key;
                   })) >= count;
        },
        limit);
}

// ---- xev ----------------------------------------------------------------------

namespace {

// "(e2 82 ac)" after `marker` as bytes.
std::string HexBytesAfter(std::string_view line, std::string_view marker) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    const std::size_t open = line.find('(', at);
    const std::size_t close = line.find(')', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    std::istringstream in{std::string(line.substr(open + 1, close - open - 1))};
    std::string bytes;
    unsigned value = 0;
    while (in >> std::hex >> value) bytes += static_cast<char>(value);
    return bytes;
}

} // namespace

std::vector<XevKey> ParseXev(std::string_view log) {
    const std::vector<std::string_view> lines = CompleteLines(log);
    std::vector<XevKey> keys;
    std::optional<XevKey> pending;
    for (const std::string_view line : lines) {
        if (line.starts_with("KeyPress event") || line.starts_with("KeyRelease event")) {
            pending = XevKey{};
            pending->pressed = line.starts_with("KeyPress");
            continue;
        }
        if (!pending) continue;
        const std::string_view item = Trim(line);
        if (item.starts_with("state ")) {
            pending->state = NumberAfter(item, "state 0x", 16);
            pending->keycode = NumberAfter(item, "keycode ");
            pending->keysym = NumberAfter(item, "keysym 0x", 16);
            const std::size_t comma = item.find(", ", item.find("keysym 0x"));
            const std::size_t close = item.find(')', comma);
            if (comma != std::string_view::npos && close != std::string_view::npos)
                pending->sym = std::string(item.substr(comma + 2, close - comma - 2));
        } else if (item.starts_with("XmbLookupString gives")) {
            pending->text = HexBytesAfter(item, "bytes:");
        } else if (item.starts_with("XFilterEvent returns")) {
            // The last line of a key event.
            keys.push_back(std::move(*pending));
            pending.reset();
        }
    }
    return keys;
}

std::optional<Xev> Xev::Start(const Sway& sway, std::string& why) {
    if (sway.xDisplay().empty()) {
        why = "this sway runs without XWayland";
        return std::nullopt;
    }
    for (const char* tool : {"xev", "stdbuf"}) {
        if (!HaveTool(tool)) {
            why = std::string(tool) + " is not installed";
            return std::nullopt;
        }
    }
    static int made = 0;
    std::string title = "quilbe-xev-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    auto client = sway.Spawn({"stdbuf", "-oL", "xev", "-event", "keyboard", "-name", title}, As::SwayUser, why);
    if (!client) return std::nullopt;
    Xev xev(std::move(*client), std::move(title));
    // XWayland starts with its first client: the window takes a while.
    if (!sway.Focus(xev.criteria(), 30s)) {
        why = "xev's window did not appear: " + Tail(xev.log()) + "\nsway: " + Tail(sway.log());
        return std::nullopt;
    }
    return xev;
}

std::string Xev::text() const {
    std::string text;
    for (const XevKey& k : keys())
        if (k.pressed) text += k.text;
    return text;
}

bool Xev::waitKeys(std::size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (keys().size() >= count) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace testway
