// SPDX-License-Identifier: MIT
// Which Windows ports are COM 1 and COM 2, by a table of the ports present.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/vacomm/win32/PortChoice.h"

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
}

} // namespace
