// SPDX-License-Identifier: MIT
// Which Windows ports are COM 1 and COM 2, by a table of the ports present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vacomm/PortLookup.h"
#include "platform/vacomm/win32/PortChoice.h"
#include "platform/vacomm/win32/UsbInstance.h"

namespace {

using vacomm::win32::ChoosePorts;

struct Row {
    const char* what;
    std::vector<std::string> present;
    const char* com1;
    const char* com2;
};

TEST(PortChoice, OwnNumbersFirstThenTheOthersInOrder) {
    const Row rows[] = {
        {"none", {}, "", ""},
        {"the two built-in ports", {"COM1", "COM2"}, "COM1", "COM2"},
        {"listed out of order", {"COM2", "COM1"}, "COM1", "COM2"},
        {"one USB adapter", {"COM5"}, "COM5", ""},
        {"a built-in port and an adapter", {"COM1", "COM4"}, "COM1", "COM4"},
        {"COM2 keeps its number, an adapter fills COM 1", {"COM2", "COM7"}, "COM7", "COM2"},
        {"only COM2", {"COM2"}, "", "COM2"},
        {"two adapters, by number not by text", {"COM10", "COM9"}, "COM9", "COM10"},
        {"more than two", {"COM12", "COM3", "COM4", "COM8"}, "COM3", "COM4"},
        {"wine's three", {"COM1", "COM2", "COM3"}, "COM1", "COM2"},
        {"names that are no COM port", {"CNCA0", "COM", "COM0", "COM01", "COMX", "LPT1", "COM3"}, "COM3", ""},
        {"out of range", {"COM256", "COM255"}, "COM255", ""},
        {"case and repeats", {"com3", "COM3", "Com1"}, "COM1", "COM3"},
    };
    for (const Row& row : rows) {
        const auto chosen = ChoosePorts(row.present);
        EXPECT_EQ(chosen[0], row.com1) << row.what;
        EXPECT_EQ(chosen[1], row.com2) << row.what;
    }
}

TEST(PortChoice, DevicePathOpensTheNameItself) {
    // The \\.\ form: COM10 and above open only this way.
    EXPECT_EQ(vacomm::win32::DevicePath("COM10"), "\\\\.\\COM10");
    EXPECT_EQ(vacomm::SystemDisplayName("\\\\.\\COM10"), "COM10") << "what --ports shows";
}

// --ports names an adapter's serial number where its USB instance has one.
TEST(PortChoice, TheSerialNumberComesFromAUsbInstanceThatHasOne) {
    const std::pair<const char*, const char*> rows[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "A50285BI"},
        {"usb\\vid_1a86&pid_7523\\0001", "0001"},
        {"USB\\VID_2341&PID_0043\\5&2C3A1B4&0&1", ""},      // made up by Windows: no serial
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", ""}, // the port, not its USB device
        {"ACPI\\PNP0501\\1", ""},
        {"USB\\VID_0403&PID_6001", ""},
        {"USB\\VID_0403&PID_6001\\", ""},
        {"", ""},
    };
    for (const auto& [id, serial] : rows) EXPECT_EQ(vacomm::win32::UsbSerialOf(id), serial) << id;
}

} // namespace
