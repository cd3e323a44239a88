// Which device a port number opens: the ordering rule with a fake system, the
// real probe (read only: it opens nothing), and the stable name of an adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "SerialTestSupport.h"
#include "platform/vacomm/PortLookup.h"

namespace {

namespace fs = std::filesystem;
using vacomm::DeviceProbe;
using vacomm::SerialDevices;

DeviceProbe fakeProbe(std::vector<std::string> dev, std::set<std::string> uarts,
                      std::vector<std::string> consoles) {
    DeviceProbe probe;
    // The lambdas capture copies, so the probe stays usable after the arguments of this function
    // are gone.
    probe.listDev = [dev] { return dev; };
    probe.hasUart = [uarts](const std::string& name) { return uarts.count(name) > 0; };
    probe.consoleTtys = [consoles] { return consoles; };
    return probe;
}

// Inputs are bare names as found in /dev, while the expected results are full paths.
struct OrderCase {
    const char* what;
    std::vector<std::string> dev;
    std::set<std::string> uarts;
    std::vector<std::string> consoles;
    std::vector<std::string> expected;
};

TEST(SerialDevices, OrdersAndFiltersTheDeviceNodes) {
    // Groups come in the order ttyUSB, ttyACM, rfcomm, ttyS, and numbers sort by value, so ttyUSB2
    // precedes ttyUSB10. In the look-alike case the probe claims a UART for "ttyS" and for a
    // number too large for a signed 64-bit integer, so the names themselves must be what rules
    // them out.
    const OrderCase cases[] = {
        {"groups in COM order, each by number not by text",
         {"ttyS1", "rfcomm1", "ttyUSB10", "ttyACM1", "ttyUSB2", "rfcomm0", "ttyACM0", "ttyUSB0"},
         {"ttyS1"},
         {},
         {"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/rfcomm0",
          "/dev/rfcomm1", "/dev/ttyS1"}},
        {"ttyS only with a UART, numerically",
         {"ttyS10", "ttyS3", "ttyS2", "ttyS4"},
         {"ttyS2", "ttyS10", "ttyS4"},
         {},
         {"/dev/ttyS2", "/dev/ttyS4", "/dev/ttyS10"}},
        {"the console is never taken, whatever its kind",
         {"ttyS4", "ttyS1", "ttyUSB0", "ttyUSB1", "tty0", "tty1"},
         {"ttyS4", "ttyS1"},
         {"ttyS4", "ttyUSB0", "tty0", "tty1"},
         {"/dev/ttyUSB1", "/dev/ttyS1"}},
        {"names that only look alike are not serial devices",
         {"ttyUSB", "ttyUSBx", "ttyUSB1a", "xttyUSB1", "ttyS", "tty1", "ttyAMA0", "console", "rfcomm",
          "ttyACM-1", "ttyS99999999999999999999"},
         {"ttyS", "ttyS99999999999999999999"},
         {},
         {}},
        {"nothing there", {}, {}, {"ttyS4"}, {}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SerialDevices(fakeProbe(c.dev, c.uarts, c.consoles)), c.expected);
    }
}

TEST(SerialDevices, MissingProbePartsFindNothingRatherThanCrash) {
    // All three callbacks are empty here. Calling an empty std::function throws
    // std::bad_function_call, so SerialDevices has to test each one before use.
    DeviceProbe probe;
    EXPECT_TRUE(SerialDevices(probe).empty());
    // With just the listing set, ttyS4 is dropped for want of a UART check, while ttyUSB0 stays
    // although no console list is there to compare it with.
    probe.listDev = [] { return std::vector<std::string>{"ttyS4", "ttyUSB0"}; };
    // No UART check: a ttyS port cannot be trusted to exist.
    EXPECT_EQ(SerialDevices(probe), std::vector<std::string>{"/dev/ttyUSB0"});
}

TEST(SystemDeviceProbe, NeverListsTheConsoleAndOnlyTtySWithAUart) {
    const DeviceProbe probe = vacomm::SystemDeviceProbe();
    // The result depends on the machine, so the loops below check properties of whatever is found.
    // A machine without serial devices passes with an empty list.
    const std::vector<std::string> devices = SerialDevices(probe);
    for (const std::string& console : probe.consoleTtys())
        EXPECT_EQ(std::count(devices.begin(), devices.end(), "/dev/" + console), 0) << console;
    for (const std::string& device : devices) {
        const std::string name = fs::path(device).filename().string();
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (name.rfind("ttyS", 0) == 0) {
            EXPECT_TRUE(probe.hasUart(name)) << name;
        }
        EXPECT_TRUE(fs::exists(device)) << device;
    }
}

TEST(SystemDeviceFor, PortNumbersOutsideTheListGiveNothing) {
    EXPECT_EQ(vacomm::SystemDeviceFor(0), "");
    EXPECT_EQ(vacomm::SystemDeviceFor(-1), "");
    EXPECT_EQ(vacomm::SystemDeviceFor(100000), "");
    // Port numbers count from 1, so port 1 is the first entry of the list. The check is skipped
    // where the machine has no device.
    const std::vector<std::string> devices = SerialDevices(vacomm::SystemDeviceProbe());
    if (!devices.empty()) {
        EXPECT_EQ(vacomm::SystemDeviceFor(1), devices.front());
    }
}

TEST(StableDevicePath, PrefersTheAdaptersByIdLink) {
    quilbe_test::ScratchDir dir;
    const fs::path byId = dir.path() / "by-id";
    fs::create_directories(byId);
    const fs::path node = dir.path() / "ttyUSB3";
    const fs::path other = dir.path() / "ttyUSB4";
    // Ordinary files are enough here, since the lookup is expected to compare where links lead and
    // not to open a terminal.
    std::ofstream(node).put('x');
    std::ofstream(other).put('x');
    // Two links for one adapter (two interface names): always the same one.
    fs::create_symlink("../ttyUSB3", byId / "usb-Maker_Cable_B-if00-port0");
    // Link A is created after B yet must win, so the choice cannot rest on creation order. The
    // relative target is resolved from the by-id directory, which leads to ttyUSB3 beside it.
    fs::create_symlink("../ttyUSB3", byId / "usb-Maker_Cable_A-if00-port0");
    // A link whose target is gone must neither match nor stop the search through the others.
    fs::create_symlink("../gone", byId / "usb-Dangling-if00-port0");

    EXPECT_EQ(vacomm::StableDevicePath(node.string(), byId.string()),
              (byId / "usb-Maker_Cable_A-if00-port0").string());
    EXPECT_EQ(vacomm::StableDevicePath(other.string(), byId.string()), other.string())
        << "a device without a link comes back under its own name";
    const std::string link = (byId / "usb-Maker_Cable_B-if00-port0").string();
    EXPECT_EQ(vacomm::StableDevicePath(link, byId.string()), link) << "a by-id name stays as it is";
    // A missing by-id directory, like a missing device in the next check, is no error: the given
    // path comes back unchanged.
    EXPECT_EQ(vacomm::StableDevicePath(node.string(), (dir.path() / "none").string()), node.string());
    EXPECT_EQ(vacomm::StableDevicePath((dir.path() / "missing").string(), byId.string()),
              (dir.path() / "missing").string());
}

} // namespace
