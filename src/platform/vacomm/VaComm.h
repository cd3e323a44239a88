// SPDX-License-Identifier: MIT
// TVaComm: the serial port component, our own over POSIX termios.
//
// How it works
//   Open finds the device of the port number (PortLookup.h), opens it without
//   becoming its controlling terminal, takes it exclusively (TIOCEXCL and an
//   exclusive flock, since TIOCEXCL does not stop root), refuses it when
//   another process has it open without either (found under /proc), applies
//   the line settings in raw 8-bit-clean form and reads them back: speed,
//   data bits, stop bits and parity must hold (a pseudo-terminal, known by its
//   major number, keeps CS8 and no parity whatever it is told), RTS/CTS flow
//   control need not. Then it raises DTR and RTS and starts a reader thread.
//
//   The reader waits in epoll, edge-triggered, so each arrival of new bytes is
//   one wake-up and bytes left unread cause none. For each arrival it posts a
//   call to the user-interface thread through the Dispatcher and blocks until
//   that call has run: notifications of one open port never overlap. The call
//   takes Count (FIONREAD) on the user-interface thread and runs OnData.
//   ReadText takes at most ReadBufSize bytes, the component's input queue;
//   when a full read left bytes behind, the released reader notifies again
//   without waiting, merged with any arrival that came meanwhile.
//
//   Close runs on the user-interface thread: it marks the session stopped and
//   wakes the reader through an eventfd without waiting for it, discards
//   pending input and output, drops DTR and RTS and closes the device. The
//   reader owns only its epoll and eventfd descriptors, never the device's, so
//   no descriptor is used after close; a posted call that runs after close
//   finds its session stopped and does nothing. Finished readers are joined at
//   the next Open and at destruction, never while one could be waiting.
//
//   A device that vanishes while open (an unplugged adapter: EPOLLHUP, then
//   EIO) has its dead descriptor closed at once, on the user-interface thread,
//   so the kernel can give the adapter its old name back, and is reported
//   once through OnDeviceLost, in a call posted on its own so that the reader
//   is released first and the report, modal or not, holds nothing up. The
//   reader then waits, without polling, on inotify for the same name (its
//   /dev/serial/by-id link where it has one) to reappear; each change of that
//   name posts a reopen attempt with the settings in force, and the first that
//   succeeds raises OnDeviceBack and receiving goes on. A node that is there
//   but refuses the open as not ready is tried again a few times within five
//   seconds. The port counts as open all the while; Close ends it. Only the same adapter is taken back: a
//   terminal of the same kind (the driver, by the major number the open
//   descriptor had; all pseudo-terminal slaves are one kind, the multiplexer
//   none), looked at before the open and again on the opened descriptor; and
//   of the same identity: a by-id name is its identity, a plain node must
//   show the USB vendor, product and serial number it had at the open (none,
//   for a pseudo-terminal or a Bluetooth binding). A different device under
//   the old name is left alone, since what it sends would be typed without
//   anyone asking; the wait goes on.
//
//   Linux has no general call to size a terminal's queues: the driver's own
//   buffers (4 KiB in the line discipline, more behind it) are what the
//   device gets. ReadBufSize bounds each ReadText instead; WriteBufSize is
//   kept as the value asked for (nothing is ever written).
//
//   Where each part is: VaComm.cpp (settings, Open, Close, ReadText and the
//   user-interface thread's side), LineSettings (the settings as one value,
//   the defaults), RateTable (a row per speed), DeviceAccess (open, configure
//   with read-back, release), LineTermios and CustomSpeed (the termios flags
//   and speeds), Session (the state both threads share and the hand-over),
//   Reader (the reader thread), DeviceWatch (the inotify wait for a returning
//   name), OtherHolders (other processes that have the device open),
//   AdapterIdentity (whether it is the same adapter), PortLookup (port
//   numbers and names), Errors (error texts and errno rules).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/LineSettings.h"

namespace vacomm {

using posix::UniqueFd;

// The component's private parts (Session.h).
namespace detail {
struct Event;
struct Session;
} // namespace detail

// The component's own failures. osError is the errno of the failing call (0 when
// no system call failed); device is the path involved, when there is one.
class EVaCommError : public std::runtime_error {
public:
    EVaCommError(const std::string& message, int osError = 0, std::string device = {})
        : std::runtime_error(message), osError_(osError), device_(std::move(device)) {}
    int osError() const noexcept { return osError_; }
    const std::string& device() const noexcept { return device_; }

private:
    int osError_;
    std::string device_;
};

// Runs calls on the user-interface thread, in order.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual void post(std::function<void()> call) = 0;
};

class TVaComm;
using TVaCommDataEvent = std::function<void(TVaComm* Sender, std::int32_t Count)>;
// The device path for a port number; empty when there is no such port.
using DeviceLookup = std::function<std::string(std::int32_t portNum)>;
// What tells one adapter from another behind a device path (links followed);
// empty for a device that has no identity of its own.
using IdentityProbe = std::function<std::string(const std::string& device)>;

class TVaComm {
public:
    explicit TVaComm(Dispatcher& dispatcher);
    ~TVaComm();
    TVaComm(const TVaComm&) = delete;
    TVaComm& operator=(const TVaComm&) = delete;

    // Setters do nothing for the value in force. While open, a new line setting
    // is applied at once; a new port number is refused.
    std::int32_t PortNum() const { return portNum_; }
    void SetPortNum(std::int32_t value);
    TVaBaudrate Baudrate() const { return settings_.baudrate; }
    void SetBaudrate(TVaBaudrate value);
    TVaDatabits Databits() const { return settings_.databits; }
    void SetDatabits(TVaDatabits value);
    TVaStopbits Stopbits() const { return settings_.stopbits; }
    void SetStopbits(TVaStopbits value);
    TVaParity Parity() const { return settings_.parity; }
    void SetParity(TVaParity value);

    // The program never changes these from their defaults (LineSettings.h).
    TVaFlowControl FlowControl() const { return settings_.flowControl; }
    bool DTREnable() const { return settings_.dtrEnable; }
    bool RTSEnable() const { return settings_.rtsEnable; }
    static constexpr int ReadBufSize = kReadBufSize;
    static constexpr int WriteBufSize = kWriteBufSize;

    // Raises EVaCommError on any failure and leaves the port closed, the device
    // released. Refuses an open port.
    void Open();
    // Does nothing on a closed port. Releases the device even when a step
    // fails, then raises that step's EVaCommError.
    void Close();
    bool Active() const;
    // The device path of the open port; empty when closed.
    const std::string& DeviceName() const { return device_; }

    // The bytes waiting now, in order and at most ReadBufSize of them, removed
    // from the input buffer; never waits. Empty when nothing waits or the port
    // is closed. Bytes a full read leaves behind raise a notification of their
    // own once the handler has returned.
    std::string ReadText();

    // Raised on the user-interface thread for each arrival of data.
    TVaCommDataEvent OnData;
    // Receives what a handler let escape and the component's own failures on
    // the user-interface thread that no caller is there to catch (a reopen
    // failing other than by the device not being ready); the reader goes on.
    // When empty, the failure is written to standard error. Nothing the
    // component runs from the Dispatcher lets an exception out.
    std::function<void(std::exception_ptr)> OnHandlerException;

    // The open device vanished; raised once, on the user-interface thread, after
    // its descriptor was released. The port stays open, waiting for the device
    // to come back; that wait has begun already, and a handler that runs the
    // user interface's messages (a modal report) sees the device come back
    // while it runs. Not raised once the port is closed. When empty, the
    // error goes to OnHandlerException.
    std::function<void(TVaComm* Sender, const EVaCommError& Error)> OnDeviceLost;
    // The vanished device is back and open again with the settings in force.
    std::function<void(TVaComm* Sender)> OnDeviceBack;

    // How often the readers of this component have woken up (tests: proves
    // that nothing spins).
    std::uint64_t ReaderWakeups() const { return wakeups_.load(); }

    // Replaces the lookup of the device for a port number (tests).
    void SetDeviceLookup(DeviceLookup lookup) { lookup_ = std::move(lookup); }
    // Replaces the identity of a device node, USB ids from sysfs (tests).
    void SetIdentityProbe(IdentityProbe probe) { identity_ = std::move(probe); }

private:
    // The user-interface thread's side of the reader's hand-over.
    static void deliver(const std::shared_ptr<detail::Session>& session, const detail::Event& event) noexcept;
    static void reportLoss(const std::shared_ptr<TVaComm*>& alive, const EVaCommError& error) noexcept;
    // Runs a handler; what it lets escape goes to the component's
    // reportException while `alive` still points at it (the handler may have
    // destroyed it), else to standard error.
    template <class Call> static void callHandler(std::shared_ptr<TVaComm*> alive, Call&& call) noexcept;

    // Makes `wanted` the settings in force, on the device at once if it is
    // open; on failure the settings in force stay and stay on the device.
    void applySettings(const LineSettings& wanted);
    template <class T> void changeSetting(T LineSettings::*field, T value);

    void portEvent(const std::shared_ptr<detail::Session>& session, bool hangup);
    void deviceLost(const std::shared_ptr<detail::Session>& session, int osError);
    void tryReopen(detail::Session& session);
    void reportException(std::exception_ptr error) noexcept;
    void joinFinishedReaders();

    Dispatcher& dispatcher_;
    DeviceLookup lookup_;
    IdentityProbe identity_;
    std::int32_t portNum_ = 1;
    // In force, and on the device whole whenever one is open.
    LineSettings settings_;

    UniqueFd fd_;
    std::string device_;
    std::shared_ptr<detail::Session> session_;
    std::vector<std::thread> readers_;
    std::atomic<std::uint64_t> wakeups_{0};
    // Points at this component until it is destroyed; calls still queued in
    // the Dispatcher look here before they touch it.
    std::shared_ptr<TVaComm*> alive_;
};

} // namespace vacomm
