// TVaComm over termios, epoll, eventfd and inotify; the "how it works" block is
// in VaComm.h.
#include "platform/vacomm/VaComm.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/vacomm/CustomSpeed.h"
#include "platform/vacomm/LineTermios.h"
#include "platform/vacomm/PortLookup.h"

namespace vacomm {

namespace {

namespace fs = std::filesystem;

// epoll tags: the reader never learns the device's descriptor, only that an
// event came from it.
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kDeviceTag = 2;
constexpr std::uint64_t kWatchTag = 3;

std::string errorText(const std::string& what, int osError, const std::string& device) {
    std::string text = what;
    if (!device.empty()) text += " " + device;
    if (osError != 0) text += ": " + std::generic_category().message(osError);
    return text;
}

[[noreturn]] void raise(const std::string& what, int osError, const std::string& device) {
    throw EVaCommError(errorText(what, osError, device), osError, device);
}

// Modem-line calls on a device without modem lines (a pseudo-terminal, some
// USB adapters): not an error.
bool noModemLines(int osError) { return osError == ENOTTY || osError == EINVAL; }

// Why a device that is coming back may not open yet.
bool notReadyYet(int osError) {
    switch (osError) {
    case ENOENT: case ENXIO: case ENODEV: case EIO: case EACCES: case EPERM: case EBUSY: case EWOULDBLOCK:
        return true;
    default:
        return false;
    }
}

template <class Call> int retryOnEintr(Call call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

void addToEpoll(int epoll, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void writeStderr(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quilbe: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "quilbe: unknown exception in a serial port handler\n");
    }
}

// The device held exclusively while it is being set up; on a failure before
// it is handed over, the exclusive mark is taken back and the descriptor
// closed (which drops the flock).
class DeviceGuard {
public:
    explicit DeviceGuard(UniqueFd fd) : fd_(std::move(fd)) {}
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;
    ~DeviceGuard() {
        if (fd_ && exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
    }
    int get() const { return fd_.get(); }
    void markExclusive() { exclusive_ = true; }
    UniqueFd release() {
        exclusive_ = false;
        return std::move(fd_);
    }

private:
    UniqueFd fd_;
    bool exclusive_ = false;
};

// Unix98 pseudo-terminal slaves: majors 136 to 143. Told by what the device
// is, not by how it answers, so that a real driver's refusal never passes as
// a pseudo-terminal's quirk.
bool isPseudoTerminal(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

// Applies the line settings to an open terminal and reads them back; a
// setting the device does not hold fails, RTS/CTS flow control excepted.
void configure(int fd, const detail::LineSettings& settings, const std::string& device) {
    if (const std::string what = detail::UnsupportedSetting(settings); !what.empty())
        raise("Serial devices take no " + what + ":", EINVAL, device);

    const bool pseudoTerminal = isPseudoTerminal(fd);
    termios tio{};
    if (::tcgetattr(fd, &tio) < 0) raise("Cannot read the settings of", errno, device);
    detail::MakeLineTermios(tio, settings);
    // A pseudo-terminal never keeps 7 bits or parity, and recent kernels
    // answer EINVAL when nothing else of the request was new; its read-back
    // still has to hold the rest.
    if (retryOnEintr([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) < 0 && !(errno == EINVAL && pseudoTerminal))
        raise("Cannot apply the settings to", errno, device);

    const std::uint32_t rate = BaudrateValue(settings.baudrate);
    if (detail::StandardSpeed(settings.baudrate) == B0) {
        if (const int err = detail::SetCustomSpeed(fd, rate))
            raise("Cannot set " + std::to_string(rate) + " bits per second on", err, device);
    }

    termios back{};
    if (::tcgetattr(fd, &back) < 0) raise("Cannot read back the settings of", errno, device);
    detail::HeldSettings held;
    held.cflag = back.c_cflag;
    if (const int err = detail::GetLineSpeed(fd, held.bitsPerSecond))
        raise("Cannot read back the speed of", err, device);
    const detail::SettingsCheck check = detail::CheckHeldSettings(settings, held, pseudoTerminal);
    if (!check.refused.empty()) raise("The device refuses " + check.refused + ":", EINVAL, device);
    if (check.withoutFlowControl)
        std::fprintf(stderr, "quilbe: %s keeps no RTS/CTS flow control; used without it\n", device.c_str());
}

// Opens `device` exclusively and sets it up; raises EVaCommError with the errno
// of the failing call and leaves nothing held on failure.
UniqueFd openDevice(const std::string& device, const detail::LineSettings& settings) {
    // O_NONBLOCK: neither the open (carrier) nor any read may wait.
    // O_NOCTTY: a serial line never becomes our controlling terminal.
    UniqueFd fd(retryOnEintr(
        [&] { return ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) raise("Cannot open", errno, device);
    DeviceGuard guard(std::move(fd));

    // The flock first: TIOCEXCL does not stop root, the lock stops everyone who
    // asks for it. Taken before TIOCEXCL so a failed attempt leaves another
    // program's device untouched.
    if (retryOnEintr([&] { return ::flock(guard.get(), LOCK_EX | LOCK_NB); }) < 0)
        raise("The device is in use:", errno, device);
    if (::ioctl(guard.get(), TIOCEXCL) < 0) raise("Cannot take exclusive use of", errno, device);
    guard.markExclusive();

    configure(guard.get(), settings, device);

    // DTREnable and RTSEnable: both raised while open. With CRTSCTS the driver
    // drives RTS from here on.
    const int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(guard.get(), TIOCMBIS, &lines) < 0 && !noModemLines(errno))
        raise("Cannot raise DTR and RTS on", errno, device);

    // ReadBufSize and WriteBufSize: Linux has no call to size a terminal's
    // queues in general (only a few drivers take TIOCSSERIAL hints), so they
    // are not passed on; ReadText keeps to ReadBufSize itself.
    return guard.release();
}

// Waits on inotify for a name to (re)appear, watching the directory that
// holds it, or, while that directory is missing too (udev removes an empty
// /dev/serial/by-id), its nearest existing ancestor.
class DeviceWatch {
public:
    explicit DeviceWatch(const std::string& path)
        : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), path_(path) {
        if (!inotify_) raise("Cannot watch for the return of", errno, path);
        arm();
    }
    int fd() const { return inotify_.get(); }

    // Takes the waiting events; true when one of them may mean the device is
    // there now.
    bool consume() {
        bool relevant = false;
        bool rearm = false;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                break; // EAGAIN: all taken
            }
            if (n == 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    relevant = rearm = true;
                } else if (event->wd != wd_) {
                    continue; // a watch given up before
                } else if ((event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) || !atLeaf_) {
                    // The watched directory went, or an ancestor changed and the
                    // device's directory may exist now.
                    rearm = true;
                } else if (event->len > 0 && leafName_ == event->name) {
                    relevant = true;
                }
            }
        }
        if (rearm) {
            const bool wasAtLeaf = atLeaf_;
            arm();
            // The name may have appeared before its new directory was watched.
            if (atLeaf_ && !wasAtLeaf) relevant = true;
        }
        return relevant;
    }

private:
    void arm() {
        const fs::path leaf = fs::path(path_).parent_path();
        leafName_ = fs::path(path_).filename().string();
        for (fs::path dir = leaf;; dir = dir.parent_path()) {
            const bool isLeaf = dir == leaf;
            const std::uint32_t mask = IN_ONLYDIR | IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                       (isLeaf ? IN_ATTRIB : 0u);
            const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
            if (wd >= 0) {
                if (wd_ >= 0 && wd_ != wd) ::inotify_rm_watch(inotify_.get(), wd_);
                wd_ = wd;
                atLeaf_ = isLeaf;
                return;
            }
            const int err = errno;
            if ((err != ENOENT && err != ENOTDIR) || dir == dir.parent_path())
                raise("Cannot watch for the return of", err, path_);
        }
    }

    UniqueFd inotify_;
    std::string path_;
    std::string leafName_;
    int wd_ = -1;
    bool atLeaf_ = false;
};

} // namespace

std::uint32_t BaudrateValue(TVaBaudrate rate) {
    static constexpr std::uint32_t values[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                               19200, 38400, 56000, 57600, 115200, 128000, 256000};
    const auto index = static_cast<std::size_t>(rate);
    return index < std::size(values) ? values[index] : 0;
}

// What the reader hands to the user-interface thread.
struct TVaComm::Event {
    enum Kind { PortEvent, Reopen, Failure } kind;
    bool hangup = false;            // PortEvent: EPOLLHUP or EPOLLERR came with it
    std::exception_ptr failure = {}; // Failure: the reader cannot go on waiting
};

// One open run: shared by the component and its reader thread.
struct TVaComm::Session {
    Session(Dispatcher& d, std::shared_ptr<TVaComm*> a, std::atomic<std::uint64_t>& w, std::string r,
            std::optional<std::string> i)
        : dispatcher(d), alive(std::move(a)), wakeups(w), returnPath(std::move(r)), identity(std::move(i)) {}

    // Fixed before the reader starts.
    Dispatcher& dispatcher;
    std::shared_ptr<TVaComm*> alive; // read on the user-interface thread only
    std::atomic<std::uint64_t>& wakeups;
    const std::string returnPath;
    // What the device under returnPath must show to be taken back; none when
    // returnPath is a by-id name, which is the adapter's identity itself.
    const std::optional<std::string> identity;
    UniqueFd epoll;
    UniqueFd wake;

    // User-interface thread only: the identity last found in the device's
    // place and refused, so it is logged once.
    std::optional<std::string> refusedIdentity;

    std::mutex mutex;
    std::condition_variable handedOver;
    bool stopped = false; // Close ran: no new notification starts
    bool pending = false; // a posted call has not run yet
    bool lost = false;    // the device vanished and was released; waiting for it
    bool more = false;    // a full read left bytes behind: notify again without waiting

    // User-interface thread only: a read of this notification took a full
    // ReadBufSize.
    bool readFull = false;

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        handedOver.notify_all();
        const std::uint64_t one = 1;
        // Cannot fail short of a counter at its limit, which a handful of
        // writes never reaches.
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }
    bool isStopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

TVaComm::TVaComm(Dispatcher& dispatcher)
    : dispatcher_(dispatcher), alive_(std::make_shared<TVaComm*>(this)) {}

TVaComm::~TVaComm() {
    try {
        Close();
    } catch (...) {
        // The device is released whatever Close reports; nobody is left to tell.
    }
    *alive_ = nullptr;
    joinFinishedReaders();
}

template <class T> void TVaComm::changeSetting(T& field, T value) {
    if (field == value) return;
    const T old = field;
    field = value;
    if (!fd_) return; // closed, or waiting for a vanished device: used at the next open
    try {
        configure(fd_.get(), {baudrate_, databits_, stopbits_, parity_, FlowControl()}, device_);
    } catch (...) {
        // The value in force stays what the device runs with.
        field = old;
        try {
            configure(fd_.get(), {baudrate_, databits_, stopbits_, parity_, FlowControl()}, device_);
        } catch (...) {
        }
        throw;
    }
}

void TVaComm::SetPortNum(std::int32_t value) {
    if (value == portNum_) return;
    if (Active()) throw EVaCommError("Can't perform this operation when port is open");
    portNum_ = value;
}
void TVaComm::SetBaudrate(TVaBaudrate value) { changeSetting(baudrate_, value); }
void TVaComm::SetDatabits(TVaDatabits value) { changeSetting(databits_, value); }
void TVaComm::SetStopbits(TVaStopbits value) { changeSetting(stopbits_, value); }
void TVaComm::SetParity(TVaParity value) { changeSetting(parity_, value); }

bool TVaComm::Active() const { return session_ != nullptr; }

void TVaComm::Open() {
    if (Active()) throw EVaCommError("The port is already open", 0, device_);
    joinFinishedReaders();

    const std::string device = lookup_ ? lookup_(portNum_) : SystemDeviceFor(portNum_);
    if (device.empty())
        throw EVaCommError(errorText("No serial device for port " + std::to_string(portNum_), ENODEV, {}),
                           ENODEV);

    std::string returnPath = StableDevicePath(device);
    std::optional<std::string> identity;
    if (fs::path(returnPath).parent_path() != kSerialByIdDir) identity = identityOf(device);

    UniqueFd fd = openDevice(device, {baudrate_, databits_, stopbits_, parity_, FlowControl()});
    // From here on a failure must also give back the exclusive mark.
    DeviceGuard guard(std::move(fd));
    guard.markExclusive();

    auto session =
        std::make_shared<Session>(dispatcher_, alive_, wakeups_, std::move(returnPath), std::move(identity));
    try {
        session->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!session->epoll) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        session->wake = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!session->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
        addToEpoll(session->epoll.get(), session->wake.get(), EPOLLIN, kWakeTag);
        // Edge-triggered: one wake-up per arrival, none for bytes left unread.
        // Bytes already waiting count as an arrival.
        addToEpoll(session->epoll.get(), guard.get(), EPOLLIN | EPOLLET, kDeviceTag);

        readers_.reserve(readers_.size() + 1);
        readers_.emplace_back(&TVaComm::readerMain, session);
    } catch (const std::system_error& e) {
        raise("Cannot start the reader for", e.code().value(), device);
    }

    fd_ = guard.release();
    device_ = device;
    session_ = std::move(session);
}

void TVaComm::Close() {
    if (!session_) return;
    const std::shared_ptr<Session> session = std::exchange(session_, nullptr);
    session->stop();

    int osError = 0;
    std::string what;
    const auto note = [&](const char* step, int err) {
        if (osError == 0 && err != 0) {
            osError = err;
            what = step;
        }
    };
    if (fd_) {
        const int fd = fd_.get();
        // Taken out of the reader's set before it is closed; closing alone would
        // not do while a forked child still shares the descriptor.
        ::epoll_ctl(session->epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
        if (retryOnEintr([&] { return ::tcflush(fd, TCIOFLUSH); }) < 0)
            note("Cannot discard the buffers of", errno);
        const int lines = TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(fd, TIOCMBIC, &lines) < 0 && !noModemLines(errno)) note("Cannot drop DTR and RTS on", errno);
        if (::ioctl(fd, TIOCNXCL) < 0) note("Cannot give up exclusive use of", errno);
        if (::flock(fd, LOCK_UN) < 0) note("Cannot unlock", errno);
        if (const int err = fd_.close(); err != 0 && err != EINTR) note("Cannot close", err);
    }
    const std::string device = std::exchange(device_, {});
    if (osError != 0) raise(what, osError, device);
}

std::string TVaComm::ReadText() {
    if (!fd_) return {};
    // At most one input queue, ReadBufSize: a flood is handed on in bounded
    // parts, so what a handler still works off after Close is bounded too.
    std::array<char, ReadBufSize> buffer;
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // 0: the device hung up (nothing waiting gives EAGAIN here, or 0 on a
        // blocking descriptor with VMIN 0); the reader reports a hang-up.
        if (n == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // Bytes already taken are not thrown away; the failure shows again on
        // the next read.
        if (got > 0) break;
        raise("Cannot read from", err, device_);
    }
    if (got == buffer.size() && session_) session_->readFull = true;
    return std::string(buffer.data(), got);
}

void TVaComm::reportException(std::exception_ptr error) noexcept {
    try {
        if (OnHandlerException) {
            OnHandlerException(error);
            return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    writeStderr(error);
}

std::string TVaComm::identityOf(const std::string& device) const {
    return identity_ ? identity_(device) : DeviceIdentity(device);
}

void TVaComm::joinFinishedReaders() {
    // Every reader here belongs to a stopped session: it is on its way out, or
    // about to be released from its wait, so join cannot hang.
    for (std::thread& reader : readers_)
        if (reader.joinable()) reader.join();
    readers_.clear();
}

// ---- reader thread ---------------------------------------------------------

// Takes its own reference: the session lives as long as its reader.
void TVaComm::readerMain(std::shared_ptr<Session> session) noexcept {
    try {
        readerLoop(*session, session);
    } catch (...) {
        // Nothing may leave a thread; the user-interface thread hears of it if
        // it can still be reached.
        try {
            postAndWait(*session, session, Event{Event::Failure, false, std::current_exception()});
        } catch (...) {
            writeStderr(std::current_exception());
        }
    }
}

void TVaComm::readerLoop(Session& session, const std::shared_ptr<Session>& keep) {
    std::optional<DeviceWatch> watch;
    bool watchFailed = false;
    std::array<epoll_event, 4> events;
    for (;;) {
        bool lost;
        bool more;
        {
            std::lock_guard lock(session.mutex);
            if (session.stopped) return;
            lost = session.lost;
            more = std::exchange(session.more, false);
        }
        if (lost && !watch && !watchFailed) {
            try {
                watch.emplace(session.returnPath);
                addToEpoll(session.epoll.get(), watch->fd(), EPOLLIN, kWatchTag);
            } catch (...) {
                watch.reset();
                watchFailed = true;
                // Without a watch only Close can end the wait.
                if (!postAndWait(session, keep, Event{Event::Failure, false, std::current_exception()}))
                    return;
                continue;
            }
            // It may be back already, before the watch was in place.
            if (!postAndWait(session, keep, Event{Event::Reopen})) return;
            continue;
        }
        if (!lost) {
            watch.reset(); // closing the inotify descriptor drops it from epoll
            watchFailed = false;
        }

        // With bytes left behind, only take what came meanwhile: an edge of
        // new bytes then joins that notification instead of raising its own.
        const int n =
            ::epoll_wait(session.epoll.get(), events.data(), static_cast<int>(events.size()), more ? 0 : -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        session.wakeups.fetch_add(1);

        bool arrival = more;
        bool hangup = false;
        bool mayBeBack = false;
        for (int i = 0; i < n; ++i) {
            switch (events[static_cast<std::size_t>(i)].data.u64) {
            case kWakeTag: {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(session.wake.get(), &count, sizeof count);
                break;
            }
            case kDeviceTag:
                arrival = true;
                if (events[static_cast<std::size_t>(i)].events & (EPOLLHUP | EPOLLERR)) hangup = true;
                break;
            case kWatchTag:
                if (watch && watch->consume()) mayBeBack = true;
                break;
            }
        }
        if (arrival) {
            if (!postAndWait(session, keep, Event{Event::PortEvent, hangup})) return;
        } else if (mayBeBack) {
            if (!postAndWait(session, keep, Event{Event::Reopen})) return;
        }
    }
}

// Posts one call and blocks until it has run or the session is stopped; false
// when stopped.
bool TVaComm::postAndWait(Session& session, const std::shared_ptr<Session>& keep, Event event) {
    {
        std::lock_guard lock(session.mutex);
        if (session.stopped) return false;
        session.pending = true;
    }
    session.dispatcher.post([keep, event = std::move(event)] { deliver(keep, event); });
    std::unique_lock lock(session.mutex);
    session.handedOver.wait(lock, [&] { return !session.pending || session.stopped; });
    return !session.stopped;
}

// ---- user-interface thread -------------------------------------------------

// Runs inside the Dispatcher's frame (Qt's event loop): nothing may leave it.
void TVaComm::deliver(const std::shared_ptr<Session>& session, const Event& event) noexcept {
    // Releases the reader when this call is over, whatever happened in it.
    struct Done {
        Session& s;
        ~Done() {
            {
                std::lock_guard lock(s.mutex);
                s.pending = false;
            }
            s.handedOver.notify_all();
        }
    } done{*session};

    try {
        TVaComm* self = *session->alive;
        if (self == nullptr || session->isStopped()) {
            if (event.kind == Event::Failure) writeStderr(event.failure);
            return;
        }
        switch (event.kind) {
        case Event::PortEvent: self->portEvent(session, event.hangup); break;
        case Event::Reopen: self->tryReopen(*session); break;
        case Event::Failure: self->reportException(event.failure); break;
        }
    } catch (...) {
        // The handlers' own exceptions are caught where they are called; this
        // is the component failing. A handler may have destroyed it meanwhile.
        if (TVaComm* self = *session->alive)
            self->reportException(std::current_exception());
        else
            writeStderr(std::current_exception());
    }
}

void TVaComm::portEvent(const std::shared_ptr<Session>& session, bool hangup) {
    if (!fd_) return;
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) < 0) {
        const int err = errno;
        if (hangup || err == EIO || err == ENXIO || err == ENODEV) {
            deviceLost(session, err);
        } else {
            reportException(
                std::make_exception_ptr(EVaCommError(errorText("Cannot count the bytes waiting in", err, device_),
                                                     err, device_)));
        }
        return;
    }
    // Count is taken here, on this thread, right before the handler.
    const std::shared_ptr<TVaComm*> alive = alive_;
    session->readFull = false;
    try {
        if (OnData) OnData(this, static_cast<std::int32_t>(count));
    } catch (...) {
        // The handler may have destroyed this component while it ran.
        if (TVaComm* self = *alive)
            self->reportException(std::current_exception());
        else
            writeStderr(std::current_exception());
    }
    // Bytes a full read left behind are no new arrival, so the edge-triggered
    // wait would not announce them: the reader goes round once more at once.
    // Bytes a handler did not read at all still wait for the next arrival.
    if (*alive == nullptr || session_ != session || !fd_ || !session->readFull) return;
    int left = 0;
    if (::ioctl(fd_.get(), FIONREAD, &left) == 0 && left > 0) {
        std::lock_guard lock(session->mutex);
        session->more = true;
    }
}

void TVaComm::deviceLost(const std::shared_ptr<Session>& session, int osError) {
    EVaCommError error(errorText("The device has gone:", osError, device_), osError, device_);
    // Released at once, here where the descriptor is owned, so the kernel can
    // give the adapter its old name when it comes back. The flock goes with
    // the descriptor; the modem lines and queues went with the device.
    ::epoll_ctl(session->epoll.get(), EPOLL_CTL_DEL, fd_.get(), nullptr);
    fd_.reset();
    {
        std::lock_guard lock(session->mutex);
        session->lost = true;
    }
    // Not reported from here: this call holds the reader, which starts the
    // wait for the device only when it is released.
    session->dispatcher.post([session, error = std::move(error)] { reportLoss(session, error); });
}

void TVaComm::reportLoss(const std::shared_ptr<Session>& session, const EVaCommError& error) noexcept {
    TVaComm* self = *session->alive;
    if (self == nullptr || session->isStopped()) return;
    const std::shared_ptr<TVaComm*> alive = self->alive_;
    try {
        if (self->OnDeviceLost)
            self->OnDeviceLost(self, error);
        else
            self->reportException(std::make_exception_ptr(error));
    } catch (...) {
        if (TVaComm* still = *alive)
            still->reportException(std::current_exception());
        else
            writeStderr(std::current_exception());
    }
}

void TVaComm::tryReopen(Session& session) {
    {
        std::lock_guard lock(session.mutex);
        if (!session.lost) return;
    }
    try {
        if (session.identity) {
            std::error_code ec;
            if (!fs::exists(session.returnPath, ec)) return; // not there yet
            const std::string found = identityOf(session.returnPath);
            if (found != *session.identity) {
                if (found != session.refusedIdentity) {
                    const auto describe = [](const std::string& id) {
                        return id.empty() ? std::string("a device without USB identity") : id;
                    };
                    std::fprintf(stderr, "quilbe: %s is another device now (%s), not opened; waiting for %s\n",
                                 session.returnPath.c_str(), describe(found).c_str(),
                                 describe(*session.identity).c_str());
                    session.refusedIdentity = found;
                }
                return;
            }
        }
        UniqueFd fd = openDevice(session.returnPath, {baudrate_, databits_, stopbits_, parity_, FlowControl()});
        DeviceGuard guard(std::move(fd));
        guard.markExclusive();
        addToEpoll(session.epoll.get(), guard.get(), EPOLLIN | EPOLLET, kDeviceTag);
        fd_ = guard.release();
    } catch (const EVaCommError& e) {
        // Not there (yet), not ready (udev still setting permissions) or
        // probed by another program: the next change of the name tries again.
        // The device there but failing otherwise (refused settings) is
        // logged; it is tried again all the same.
        if (!notReadyYet(e.osError())) std::fprintf(stderr, "quilbe: not reopened: %s\n", e.what());
        return;
    } catch (...) {
        reportException(std::current_exception());
        return;
    }
    session.refusedIdentity.reset();
    {
        std::lock_guard lock(session.mutex);
        session.lost = false;
    }
    const std::shared_ptr<TVaComm*> alive = alive_;
    try {
        if (OnDeviceBack) OnDeviceBack(this);
    } catch (...) {
        if (TVaComm* self = *alive)
            self->reportException(std::current_exception());
        else
            writeStderr(std::current_exception());
    }
}

} // namespace vacomm
