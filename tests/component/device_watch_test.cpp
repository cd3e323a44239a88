// SPDX-License-Identifier: MIT
// The wait for a name whose directories are missing too, as udev makes
// /dev/serial/by-id and the link in it when an adapter is plugged in.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "SerialTestSupport.h"
#include "platform/vacomm/DeviceWatch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to `bound` for the watch to report that the name may be there.
bool reported(vacomm::detail::DeviceWatch& watch, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{watch.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0 && watch.consume()) return true;
    }
}

TEST(DeviceWatch, DirectoriesMadeWhileTheWatchMovesDownAreNotMissed) {
    // The directories and the name come in quick succession, racing the
    // watch as it moves from each directory to the next one down.
    for (int round = 0; round < 2000; ++round) {
        testsupport::ScratchDir dir;
        const fs::path name = dir.path() / "serial" / "by-id" / "usb-Maker_Cable-if00-port0";
        vacomm::detail::DeviceWatch watch(name.string());
        const auto gap = std::chrono::microseconds(round % 40);
        std::thread udev([&] {
            fs::create_directory(dir.path() / "serial");
            const auto until = std::chrono::steady_clock::now() + gap;
            while (std::chrono::steady_clock::now() < until) {
            }
            fs::create_directory(name.parent_path());
            fs::create_symlink("/dev/null", name);
        });
        const bool seen = reported(watch, 2s);
        udev.join();
        ASSERT_TRUE(seen) << "round " << round << ": the name appeared unseen";
    }
}

} // namespace
