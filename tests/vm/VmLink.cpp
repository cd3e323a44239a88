// SPDX-License-Identifier: MIT
#include "VmLink.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "LogText.h"

namespace testsupport::vm {

namespace fs = std::filesystem;

std::string Stream(std::uint32_t seed, std::uint64_t count) {
    std::string bytes(count, '\0');
    // Each byte depends on the seed and its index alone, so a shorter stream is the beginning of a
    // longer one with the same seed.
    for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(StreamByte(seed, i));
    return bytes;
}

HostLink::HostLink() {
    if (const char* share = std::getenv(kShareEnv); share && *share) {
        share_ = share;
        // Numbers go on across the programs of one run: start after the last.
        std::error_code ec;
        // With `ec` a missing folder yields no entries instead of throwing, and numbering starts
        // at 0.
        for (const auto& entry : fs::directory_iterator(share_ / kRequestDir, ec)) {
            const std::string name = entry.path().filename().string();
            // The dot rules out "4.part" and "4.done"; with requests 0 to 4 present, the next
            // ticket is 5.
            if (name.find('.') == std::string::npos) next_ = std::max(next_, std::atoi(name.c_str()) + 1);
        }
    }
}

int HostLink::post(const std::string& request) {
    const int ticket = next_++;
    const fs::path dir = share_ / kRequestDir;
    fs::create_directories(dir);
    // Written in a block of its own below, so the stream is flushed and closed before the rename.
    const fs::path part = dir / (std::to_string(ticket) + ".part");
    { std::ofstream(part) << request; }
    // Whole or not at all: the host never reads a request half written.
    fs::rename(part, dir / std::to_string(ticket));
    return ticket;
}

std::string HostLink::wait(int ticket, std::chrono::milliseconds bound) {
    const fs::path done = share_ / kRequestDir / (std::to_string(ticket) + ".done");
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        // Read once the name exists, so the answer must appear there complete.
        if (fs::exists(done, ec)) return ReadFile(done.string());
        std::this_thread::sleep_for(10ms);
    }
    // Nothing is withdrawn: a later wait for this ticket can still find the answer.
    return "error: no answer";
}

} // namespace testsupport::vm
