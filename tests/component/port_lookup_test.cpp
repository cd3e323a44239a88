// SPDX-License-Identifier: MIT
// Which device a port number opens: the ordering rule with a fake system, the
// real probe (read only: it opens nothing), the stable name of an adapter and
// its USB identity in a made-up sysfs.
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

// Builds a probe that answers from fixed lists. The lambdas capture their list by value, so the
// probe stays usable after the arguments are gone. hasUart is plain set membership: a name left
// out of uarts counts as a port without hardware behind it.
DeviceProbe fakeProbe(std::vector<std::string> dev, std::set<std::string> uarts, std::vector<std::string> consoles) {
    DeviceProbe probe;
    probe.listDev = [dev] { return dev; };
    probe.hasUart = [uarts](const std::string& name) { return uarts.count(name) > 0; };
    probe.consoleTtys = [consoles] { return consoles; };
    return probe;
}

// One row of the ordering table. dev, uarts and consoles hold bare names such as ttyS4, while
// expected holds full paths under /dev. The order in expected matters, because the vectors are
// compared element by element.
struct OrderCase {
    const char* what;
    std::vector<std::string> dev;
    std::set<std::string> uarts;
    std::vector<std::string> consoles;
    std::vector<std::string> expected;
};

// The rows mix sorting and filtering. By text ttyUSB10 would come before ttyUSB2; by number the
// first row gives 0, 2, 10. In the second row ttyS3 drops out because uarts does not hold it. In
// the look-alike row the 20-digit ttyS number does not fit in 64 bits, and it is listed as having
// a UART, so only the reading of the name can reject it.
TEST(SerialDevices, OrdersAndFiltersTheDeviceNodes) {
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
         {"ttyUSB", "ttyUSBx", "ttyUSB1a", "xttyUSB1", "ttyS", "tty1", "ttyAMA0", "console", "rfcomm", "ttyACM-1",
          "ttyS99999999999999999999"},
         {"ttyS", "ttyS99999999999999999999"},
         {},
         {}},
        {"a board's own UART after USB and Bluetooth, before ttyS",
         {"ttyS3", "ttyAMA0", "rfcomm0", "ttyUSB0", "ttyAMA10"},
         {"ttyS3", "ttyAMA0", "ttyAMA10"},
         {},
         {"/dev/ttyUSB0", "/dev/rfcomm0", "/dev/ttyAMA0", "/dev/ttyAMA10", "/dev/ttyS3"}},
        {"a board's UART that is the console (a Raspberry Pi as shipped) is skipped",
         {"ttyAMA0", "ttyS3", "ttyACM0"},
         {"ttyAMA0", "ttyS3"},
         {"ttyAMA0"},
         {"/dev/ttyACM0", "/dev/ttyS3"}},
        {"nothing there", {}, {}, {"ttyS4"}, {}},
    };
    for (const OrderCase& c : cases) {
        // The rows share one assertion line, so the trace is what tells which row failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SerialDevices(fakeProbe(c.dev, c.uarts, c.consoles)), c.expected);
    }
}

// A probe may come with some of its functions unset, and the lookup has to check before it calls
// them. With only listDev set, ttyUSB0 passes without a console list, while ttyS4 needs a UART
// answer and is dropped.
TEST(SerialDevices, MissingProbePartsFindNothingRatherThanCrash) {
    DeviceProbe probe;
    EXPECT_TRUE(SerialDevices(probe).empty());
    probe.listDev = [] { return std::vector<std::string>{"ttyS4", "ttyUSB0"}; };
    // No UART check: a ttyS port cannot be trusted to exist.
    EXPECT_EQ(SerialDevices(probe), std::vector<std::string>{"/dev/ttyUSB0"});
}

// This runs on whatever machine executes the test, so it checks properties of the result and not a
// fixed list. A machine without serial devices passes with both loops over devices doing nothing.
TEST(SystemDeviceProbe, NeverListsTheConsoleAndOnlyTtySWithAUart) {
    const DeviceProbe probe = vacomm::SystemDeviceProbe();
    const std::vector<std::string> devices = SerialDevices(probe);
    for (const std::string& console : probe.consoleTtys())
        EXPECT_EQ(std::count(devices.begin(), devices.end(), "/dev/" + console), 0) << console;
    for (const std::string& device : devices) {
        const std::string name = fs::path(device).filename().string();
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test. ttyUSB and ttyACM names fall through, as the UART rule is for ttyS alone.
        if (name.rfind("ttyS", 0) == 0) {
            EXPECT_TRUE(probe.hasUart(name)) << name;
        }
        EXPECT_TRUE(fs::exists(device)) << device;
    }
}

// Port numbers count from 1, so port 1 is the front of the list and 0 is already outside it.
// Numbers below and above the range give an empty string, not an exception.
TEST(SystemDeviceFor, PortNumbersOutsideTheListGiveNothing) {
    EXPECT_EQ(vacomm::SystemDeviceFor(0), "");
    EXPECT_EQ(vacomm::SystemDeviceFor(-1), "");
    EXPECT_EQ(vacomm::SystemDeviceFor(100000), "");
    const std::vector<std::string> devices = SerialDevices(vacomm::SystemDeviceProbe());
    // front() on an empty vector is undefined, and a build machine may well have no serial port.
    if (!devices.empty()) {
        EXPECT_EQ(vacomm::SystemDeviceFor(1), devices.front());
    }
}

TEST(StableDevicePath, PrefersTheAdaptersByIdLink) {
    testsupport::ScratchDir dir;
    const fs::path byId = dir.path() / "by-id";
    fs::create_directories(byId);
    const fs::path node = dir.path() / "ttyUSB3";
    const fs::path other = dir.path() / "ttyUSB4";
    // Plain files stand in for the device nodes; here they only have to exist so that the links
    // resolve to something.
    std::ofstream(node).put('x');
    std::ofstream(other).put('x');
    // Two links for one adapter (two interface names): always the same one.
    fs::create_symlink("../ttyUSB3", byId / "usb-Maker_Cable_B-if00-port0");
    // The B link is made before the A link, yet A is expected: the choice goes by name and not by
    // the order of creation.
    fs::create_symlink("../ttyUSB3", byId / "usb-Maker_Cable_A-if00-port0");
    // A link whose target is gone must be passed over without an error. Its name sorts before both
    // Maker links, so a search in name order meets it first.
    fs::create_symlink("../gone", byId / "usb-Dangling-if00-port0");

    EXPECT_EQ(vacomm::StableDevicePath(node.string(), byId.string()), (byId / "usb-Maker_Cable_A-if00-port0").string());
    EXPECT_EQ(vacomm::StableDevicePath(other.string(), byId.string()), other.string())
        << "a device without a link comes back under its own name";
    // The B link is given although a lookup of the node would answer with A. A path that is
    // already a by-id name must not be exchanged for its sibling.
    const std::string link = (byId / "usb-Maker_Cable_B-if00-port0").string();
    EXPECT_EQ(vacomm::StableDevicePath(link, byId.string()), link) << "a by-id name stays as it is";
    // Neither a missing by-id directory nor a missing device is an error: the path comes back
    // unchanged, and it is left to the later open to fail.
    EXPECT_EQ(vacomm::StableDevicePath(node.string(), (dir.path() / "none").string()), node.string());
    EXPECT_EQ(vacomm::StableDevicePath((dir.path() / "missing").string(), byId.string()),
              (dir.path() / "missing").string());
}

// A sysfs tree as the kernel lays it out for the ttys that matter here.
class FakeSysfs {
public:
    // The tree puts the USB device at two different heights. From ttyUSB0 the idVendor file is two
    // directories up, from ttyACM0 it is one, so a lookup has to climb until it finds the file and
    // cannot count levels.
    FakeSysfs() {
        const fs::path usb = root() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
        // usb-serial: the tty's device is the port, under the interface.
        usbDevice(usb / "1-2", "0403", "6001", "A50285BI");
        write(usb / "1-2" / "manufacturer", "FTDI");
        write(usb / "1-2" / "product", "FT232R USB UART");
        tty("ttyUSB0", usb / "1-2" / "1-2:1.0" / "ttyUSB0");
        // cdc-acm: the tty's device is the interface itself.
        usbDevice(usb / "1-3", "2341", "0043", "");
        tty("ttyACM0", usb / "1-3" / "1-3:1.0");
        // A built-in UART: no USB device anywhere above it.
        tty("ttyS1", root() / "devices" / "pnp0" / "00:05");
        // Bluetooth binding and pseudo-terminal: a class entry without device.
        fs::create_directories(root() / "class" / "tty" / "rfcomm0");
    }
    // The tree sits one level below the scratch directory, and both the builders and the tests
    // derive their paths from here.
    fs::path root() const { return dir_.path() / "sys"; }

private:
    static void write(const fs::path& file, const std::string& line) { std::ofstream(file) << line << "\n"; }
    static void usbDevice(const fs::path& dir, const std::string& vendor, const std::string& product,
                          const std::string& serial) {
        fs::create_directories(dir);
        write(dir / "idVendor", vendor);
        write(dir / "idProduct", product);
        // Without a serial number the file is left out altogether, not written empty, so a reader
        // must cope with a failed open.
        if (!serial.empty()) write(dir / "serial", serial);
    }
    // Makes the device directory first and then the class entry with its device link, so the link
    // has a target from the start. For the usb-serial case this call also creates the port
    // directory below the interface.
    void tty(const std::string& name, const fs::path& device) const {
        fs::create_directories(device);
        fs::create_directories(root() / "class" / "tty" / name);
        fs::create_symlink(device, root() / "class" / "tty" / name / "device");
    }

    testsupport::ScratchDir dir_;
};

// The identity is vendor and product joined by a colon, with the serial part appended only where
// the device has one. A tty without a USB device above it, an unknown name and an empty name all
// give an empty string.
TEST(UsbIdentity, IsTheUsbDeviceAboveTheTtyOrNothing) {
    const FakeSysfs sys;
    const std::pair<const char*, const char*> cases[] = {
        {"ttyUSB0", "USB 0403:6001 serial A50285BI"},
        {"ttyACM0", "USB 2341:0043"}, // no serial number
        {"ttyS1", ""},
        {"rfcomm0", ""},
        {"ttyUSB7", ""}, // no such tty
        {"", ""},
        {"../class/tty/ttyUSB0", ""},
    };
    for (const auto& [name, identity] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vacomm::UsbIdentity(name, sys.root().string()), identity);
    }
}

TEST(UsbIdentity, OfADevicePathFollowsItsLinksToTheNode) {
    const FakeSysfs sys;
    testsupport::ScratchDir dev;
    std::ofstream(dev.path() / "ttyUSB0").put('x');
    fs::create_directories(dev.path() / "serial" / "by-id");
    // The link target is relative to by-id, so two steps up lead back to the made-up dev
    // directory. The link's own name has no entry in the sysfs tree; only the name of the node it
    // ends at, ttyUSB0, can be looked up there.
    fs::create_symlink("../../ttyUSB0", dev.path() / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0");
    EXPECT_EQ(vacomm::DeviceIdentity((dev.path() / "ttyUSB0").string(), sys.root().string()),
              "USB 0403:6001 serial A50285BI");
    EXPECT_EQ(vacomm::DeviceIdentity((dev.path() / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0").string(),
                                     sys.root().string()),
              "USB 0403:6001 serial A50285BI");
    EXPECT_EQ(vacomm::DeviceIdentity((dev.path() / "ttyUSB9").string(), sys.root().string()), "")
        << "a node that is not there has no identity";
}

// What --ports shows of an adapter: the names its descriptors give.
TEST(UsbAdapterNames, AreTheUsbDevicesOwnNamesOrNothing) {
    const FakeSysfs sys;
    testsupport::ScratchDir dev;
    // The temporary stream is closed at the end of the statement, so the nodes exist on disk
    // before the lookups start.
    for (const char* node : {"ttyUSB0", "ttyACM0", "ttyS1"}) std::ofstream(dev.path() / node).put('x');
    fs::create_directories(dev.path() / "serial" / "by-id");
    fs::create_symlink("../../ttyUSB0", dev.path() / "serial" / "by-id" / "usb-FTDI_FT232R-if00-port0");
    // An empty AdapterNames is the answer for three different situations. ttyACM0 does have a USB
    // device with vendor and product numbers, but no manufacturer, product or serial file, so the
    // numbers must not be passed off as names.
    const std::pair<std::string, vacomm::AdapterNames> cases[] = {
        {"ttyUSB0", {"FTDI", "FT232R USB UART", "A50285BI"}},
        {"serial/by-id/usb-FTDI_FT232R-if00-port0", {"FTDI", "FT232R USB UART", "A50285BI"}},
        {"ttyACM0", {}}, // a USB device that names nothing
        {"ttyS1", {}},   // no USB device
        {"ttyUSB9", {}}, // not there
    };
    for (const auto& [node, names] : cases) {
        SCOPED_TRACE(node);
        EXPECT_EQ(vacomm::UsbAdapterNames((dev.path() / node).string(), sys.root().string()), names);
    }
}

// The sysfs root is left at its default here, so a live pseudo-terminal is looked up in the
// running system and not in the made-up tree.
TEST(UsbIdentity, APseudoTerminalHasNone) {
    testsupport::Pty pty;
    EXPECT_EQ(vacomm::DeviceIdentity(pty.path()), "");
}

} // namespace
