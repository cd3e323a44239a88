// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/PortAccess.h"

#include "platform/vacomm/win32/Errors.h"

namespace vacomm::win32 {

namespace {

BYTE dcbParity(TVaParity parity) {
    switch (parity) {
    case paOdd: return ODDPARITY;
    case paEven: return EVENPARITY;
    case paMark: return MARKPARITY;
    case paSpace: return SPACEPARITY;
    case paNone: break;
    }
    return NOPARITY;
}

BYTE dcbStopBits(TVaStopbits stopbits) {
    switch (stopbits) {
    case sb15: return ONE5STOPBITS;
    case sb2: return TWOSTOPBITS;
    case sb1: break;
    }
    return ONESTOPBIT;
}

const char* parityName(BYTE parity) {
    switch (parity) {
    case ODDPARITY: return "odd parity";
    case EVENPARITY: return "even parity";
    case MARKPARITY: return "mark parity";
    case SPACEPARITY: return "space parity";
    default: return "no parity";
    }
}

const char* stopBitsName(BYTE stopBits) {
    switch (stopBits) {
    case ONE5STOPBITS: return "1.5 stop bits";
    case TWOSTOPBITS: return "2 stop bits";
    default: return "1 stop bit";
    }
}

void append(std::string& list, const std::string& part) {
    if (!list.empty()) list += ", ";
    list += part;
}

} // namespace

// Sets only the fields named here; the rest, such as the XON/XOFF limits and characters, keep what
// the caller's DCB held. So configure fills a DCB just read from the port, and RefusedPart a copy
// of the one read back.
void FillDcb(DCB& dcb, const LineSettings& settings) {
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = BaudrateValue(settings.baudrate);
    // Relies on the enumerators' numeric values: one of value 4 gives 8 data bits.
    dcb.ByteSize = static_cast<BYTE>(4 + static_cast<int>(settings.databits));
    dcb.Parity = dcbParity(settings.parity);
    dcb.StopBits = dcbStopBits(settings.stopbits);
    dcb.fBinary = TRUE;
    // Bytes are delivered as they come: no parity checking, no replacement
    // of bad characters, no null stripping, no stop on a line error.
    dcb.fParity = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    // With XON/XOFF off in both directions, the bytes 0x11 and 0x13 pass as data.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    // If this were on, the driver would drop bytes that arrive while DSR is low.
    dcb.fDsrSensitivity = FALSE;
    const bool rtsCts = settings.flowControl == fcRtsCts;
    dcb.fOutxCtsFlow = rtsCts ? TRUE : FALSE;
    // With RTS/CTS flow control the driver raises RTS while its input queue
    // has room; RTSEnable asks for it raised, which handshaking does whenever
    // the program keeps up.
    dcb.fRtsControl = rtsCts ? RTS_CONTROL_HANDSHAKE : (settings.rtsEnable ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
    dcb.fDtrControl = settings.dtrEnable ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
}

// Compares speed, data bits, parity and stop bits only, so a driver that ignores the flow control
// setting still passes. The text names the values asked for, not the device's: 115200 wanted and
// 9600 read back gives "115200 bits per second". Empty means all four hold.
std::string RefusedPart(const DCB& dcb, const LineSettings& settings) {
    DCB wanted = dcb;
    FillDcb(wanted, settings);
    std::string refused;
    if (dcb.BaudRate != wanted.BaudRate) append(refused, std::to_string(wanted.BaudRate) + " bits per second");
    if (dcb.ByteSize != wanted.ByteSize) append(refused, std::to_string(wanted.ByteSize) + " data bits");
    if (dcb.Parity != wanted.Parity) append(refused, parityName(wanted.Parity));
    if (dcb.StopBits != wanted.StopBits) append(refused, stopBitsName(wanted.StopBits));
    return refused;
}

void configure(HANDLE port, const LineSettings& settings, const std::string& device) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) raiseLast("Cannot read the settings of", device);
    FillDcb(dcb, settings);
    if (!::SetCommState(port, &dcb)) raiseLast("Cannot apply the settings to", device);
    // A driver can report success and still keep other values, so the state is read again and
    // compared.
    DCB back{};
    back.DCBlength = sizeof back;
    if (!::GetCommState(port, &back)) raiseLast("Cannot read back the settings of", device);
    const std::string refused = RefusedPart(back, settings);
    // No system call failed here, so there is no last error to use and the code is given
    // explicitly.
    if (!refused.empty()) raise("The device refuses " + refused + ":", ERROR_INVALID_PARAMETER, device);
}

UniqueHandle openPort(const std::string& device, const LineSettings& settings) {
    // No sharing: the port is ours alone while open.
    UniqueHandle port(::CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!port) raiseLast("Cannot open", device);
    try {
        // A name can lead to something that opens but is no port (wine opens
        // a mapping to a missing path): the first comm call tells.
        if (!::SetupComm(port.get(), kReadBufSize, kWriteBufSize)) raiseLast("Cannot size the queues of", device);
        configure(port.get(), settings, device);
        // All zeros means no timeouts: a read completes only once every byte asked for has
        // arrived. That is why readQueued limits its own wait.
        COMMTIMEOUTS timeouts{};
        if (!::SetCommTimeouts(port.get(), &timeouts)) raiseLast("Cannot set the timeouts of", device);
    } catch (...) {
        // What releasePort reports is dropped, so the caller gets the error that stopped the
        // opening.
        releasePort(port);
        throw;
    }
    return port;
}

// Sets `count` only on success and `error` only on failure. ClearCommError also resets the
// driver's line error flags, which are discarded here.
bool queuedBytes(HANDLE port, DWORD& count, DWORD& error) {
    COMSTAT status{};
    DWORD lineErrors = 0;
    if (!::ClearCommError(port, &lineErrors, &status)) {
        error = ::GetLastError();
        return false;
    }
    count = status.cbInQue;
    return true;
}

// `wanted` should not exceed what queuedBytes reported; asking for 10 bytes with 4 queued holds
// the caller for up to a second.
bool readQueued(HANDLE port, char* buffer, DWORD wanted, DWORD& got, DWORD& error) {
    got = 0;
    UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) {
        error = ::GetLastError();
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    // On an overlapped handle, ERROR_IO_PENDING means the read has started, not failed.
    if (!::ReadFile(port, buffer, wanted, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
        error = ::GetLastError();
        return false;
    }
    // CancelIoEx only requests the cancellation. The system may write to `buffer` and `overlapped`
    // until the read has ended, so GetOverlappedResult must wait (TRUE) before this function
    // returns.
    if (::WaitForSingleObject(done.get(), 1000) != WAIT_OBJECT_0) ::CancelIoEx(port, &overlapped);
    if (!::GetOverlappedResult(port, &overlapped, &got, TRUE)) {
        error = ::GetLastError();
        // A cancelled read counts as success, although `error` is set.
        return error == ERROR_OPERATION_ABORTED;
    }
    return true;
}

// Every step runs even when an earlier one failed, and the first failure is the one returned.
// Closing comes last because the other steps need the handle; afterwards `port` is empty, and a
// second call does nothing.
ReleaseFailure releasePort(UniqueHandle& port) {
    ReleaseFailure failure;
    if (!port) return failure;
    const auto note = [&failure](const char* what, DWORD error) {
        if (failure.osError == 0 && error != 0) failure = {what, error};
    };
    if (!::PurgeComm(port.get(), PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR))
        note("Cannot discard the pending input and output of", ::GetLastError());
    // Through the DCB: with RTS handshaking on, the driver refuses to have RTS
    // dropped by itself (CLRRTS).
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (::GetCommState(port.get(), &dcb)) {
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        if (!::SetCommState(port.get(), &dcb)) {
            const DWORD error = ::GetLastError();
            if (!noModemLines(error)) note("Cannot drop DTR and RTS on", error);
        }
    } else {
        note("Cannot drop DTR and RTS on", ::GetLastError());
    }
    note("Cannot close", port.close());
    return failure;
}

} // namespace vacomm::win32
