// SPDX-License-Identifier: MIT
// Between the tests inside the virtual machine and the host that runs it: the
// guest asks for what only the host can do (play a device on the far end of a
// serial line, unplug or plug in the USB adapter through QEMU's monitor) by
// files in the shared folder, and waits for the answer there. Both sides also
// agree here on the bytes of a test stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport::vm {

using namespace std::chrono_literals;

// The shared folder, as the host names it for the guest's programs.
inline constexpr char kShareEnv[] = "QUILBE_VM_SHARE";
// Requests wait as <share>/requests/<n>, answers as <n>.done.
inline constexpr char kRequestDir[] = "requests";

// The adapter's serial numbers: the one it boots with, and another.
inline constexpr char kFtdiSerial[] = "QB0001";
inline constexpr char kOtherSerial[] = "QB0002";

// Byte `index` of test stream `seed`: every value occurs, no short period, so
// a lost, doubled or reordered block shows.
inline unsigned char StreamByte(std::uint32_t seed, std::uint64_t index) {
    std::uint64_t x = (index + 1) * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{seed} << 32);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return static_cast<unsigned char>(x >> 56);
}
std::string Stream(std::uint32_t seed, std::uint64_t count);

// The guest's end.
class HostLink {
public:
    // Not usable (usable() false) outside the virtual machine.
    HostLink();
    bool usable() const { return !share_.empty(); }
    const std::filesystem::path& share() const { return share_; }

    // Hands a request to the host and returns its number at once:
    //   send ftdi|uart <seed> <count>   the stream's bytes from the device;
    //   text ftdi|uart <hex>            these bytes from the device;
    //   hmp <command>                   a command for QEMU's monitor;
    // a send or text may end with "then <request>", done as soon as the
    // bytes are handed to QEMU.
    int post(const std::string& request);
    // The host's answer ("ok ...", "error ..." or the monitor's output);
    // "error: no answer" after `bound`.
    std::string wait(int ticket, std::chrono::milliseconds bound = 60s);
    std::string ask(const std::string& request, std::chrono::milliseconds bound = 60s) {
        return wait(post(request), bound);
    }

private:
    std::filesystem::path share_;
    int next_ = 0;
};

} // namespace testsupport::vm
