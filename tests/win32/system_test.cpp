// SPDX-License-Identifier: MIT
// The system's end requests and device arrival on Windows, through the
// messages and console events the system sends.
#include <gtest/gtest.h>

#include "Input.h"
#include "platform/system/DeviceArrival.h"
#include "platform/system/EndRequests.h"
#include "platform/vcl/DescriptorWatch.h"

// After windows.h, which it needs.
#include <dbt.h>

namespace {

TEST(Win32System, DeviceArrivalHearsArrivalsOnly) {
    int changes = 0;
    sys::DeviceArrival arrival(sys::DeviceFolder(), [&] { ++changes; });
    ASSERT_TRUE(arrival.Ok()) << arrival.Error();
    HWND window = FindWindowW(L"QuilbeDeviceArrival", nullptr);
    ASSERT_NE(window, nullptr);
    DEV_BROADCAST_PORT_W port{};
    port.dbcp_size = sizeof port;
    port.dbcp_devicetype = DBT_DEVTYP_PORT;
    const struct {
        WPARAM event;
        int expected;
    } cases[] = {{DBT_DEVICEARRIVAL, 1}, {DBT_DEVICEREMOVECOMPLETE, 1}, {DBT_DEVNODES_CHANGED, 2}};
    for (const auto& c : cases) {
        SendMessageW(window, WM_DEVICECHANGE, c.event,
                     c.event == DBT_DEVNODES_CHANGED ? 0 : reinterpret_cast<LPARAM>(&port));
        EXPECT_EQ(changes, c.expected) << c.event;
    }
    EXPECT_TRUE(sys::MayOpen("COM1"));
}

TEST(Win32System, DescriptorWatchIsRefused) {
    EXPECT_THROW(vcl::TDescriptorWatch(0, [] {}), vcl::Exception);
}

// Each end request runs in a test program of its own: the first request arms
// the bound that ends the process.
TEST(Win32System, SessionEndRunsTheEndFromTheLoop) {
    int ends = 0;
    ASSERT_TRUE(sys::EndOnRequest([&] { ++ends; }));
    EXPECT_FALSE(sys::EndingAtOnce());
    HWND window = FindWindowW(L"QuilbeEndRequests", nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(SendMessageW(window, WM_QUERYENDSESSION, 0, 0));
    EXPECT_EQ(ends, 0) << "a question ends nothing";
    SendMessageW(window, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(sys::EndingAtOnce());
    sys::WindowsGone();
}

TEST(Win32System, ConsoleBreakRunsTheEndFromTheLoop) {
    int ends = 0;
    ASSERT_TRUE(sys::EndOnRequest([&] { ++ends; }));
    // A console of the program's own: the one it may have inherited would
    // pass the event to every program attached to it.
    FreeConsole();
    if (!AllocConsole() || !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
        GTEST_SKIP() << "the system sends no console events here (error " << GetLastError()
                     << "; wine 8 refuses them on a console it made)";
    for (int i = 0; i < 50 && ends == 0; ++i) input::Settle();
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(sys::EndingAtOnce());
    sys::WindowsGone();
}

} // namespace
