// SPDX-License-Identifier: MIT
#include "platform/vacomm/PortLookup.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vacomm {

namespace fs = std::filesystem;

namespace {

// The number after `prefix` when `name` is exactly prefix + decimal digits.
std::optional<unsigned> numberAfter(std::string_view name, std::string_view prefix) {
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string readFirstLine(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

} // namespace

std::vector<std::string> SerialDevices(const DeviceProbe& probe) {
    const std::vector<std::string> names = probe.listDev ? probe.listDev() : std::vector<std::string>{};
    const std::vector<std::string> consoles = probe.consoleTtys ? probe.consoleTtys() : std::vector<std::string>{};

    // Groups in COM order; within a group by number, not by text (ttyUSB2
    // before ttyUSB10).
    struct Group {
        std::string_view prefix;
        bool needsUart;
    };
    // ttyAMA: the ARM boards' own UARTs (the Raspberry Pi's PL011), which are
    // often the console and then skipped like any other.
    static constexpr Group groups[] = {
        {"ttyUSB", false}, {"ttyACM", false}, {"rfcomm", false}, {"ttyAMA", true}, {"ttyS", true}};

    std::vector<std::string> devices;
    for (const Group& group : groups) {
        std::vector<std::pair<unsigned, std::string>> found;
        for (const std::string& name : names) {
            const auto number = numberAfter(name, group.prefix);
            if (!number) continue;
            if (std::find(consoles.begin(), consoles.end(), name) != consoles.end()) continue;
            if (group.needsUart && !(probe.hasUart && probe.hasUart(name))) continue;
            found.emplace_back(*number, name);
        }
        std::sort(found.begin(), found.end());
        for (auto& [number, name] : found) devices.push_back("/dev/" + name);
    }
    return devices;
}

DeviceProbe SystemDeviceProbe() {
    DeviceProbe probe;
    probe.listDev = [] {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    };
    probe.hasUart = [](const std::string& name) {
        // The serial core reports the UART type; 0 (PORT_UNKNOWN) is a port
        // slot with no UART behind it.
        const std::string type = readFirstLine(fs::path("/sys/class/tty") / name / "type");
        return !type.empty() && type != "0";
    };
    probe.consoleTtys = [] {
        std::vector<std::string> consoles;
        for (const std::string& name : splitWords(readFirstLine("/sys/class/tty/console/active"))) {
            consoles.push_back(name);
            // "tty0" is whichever virtual terminal is in front; take its name
            // too. Virtual terminals are never serial devices, so this only
            // keeps the list honest.
            if (name == "tty0") {
                for (const std::string& vt : splitWords(readFirstLine("/sys/class/tty/tty0/active")))
                    consoles.push_back(vt);
            }
        }
        return consoles;
    };
    return probe;
}

std::string SystemDeviceFor(std::int32_t portNum) {
    if (portNum < 1) return {};
    const std::vector<std::string> devices = SerialDevices(SystemDeviceProbe());
    const auto index = static_cast<std::size_t>(portNum) - 1;
    return index < devices.size() ? devices[index] : std::string{};
}

std::string StableDevicePath(const std::string& device, const std::string& byIdDir) {
    std::error_code ec;
    const fs::path node = fs::canonical(device, ec);
    if (ec) return device;
    const fs::path dir = fs::canonical(byIdDir, ec);
    if (ec) return device;
    if (fs::path(device).parent_path() == byIdDir || fs::path(device).parent_path() == dir) return device;

    std::vector<std::string> links;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        if (!it->is_symlink(linkEc)) continue;
        const fs::path target = fs::canonical(it->path(), linkEc);
        if (!linkEc && target == node) links.push_back((fs::path(byIdDir) / it->path().filename()).string());
    }
    if (links.empty()) return device;
    // One adapter may have several links (one per interface name); take the
    // same one every time.
    return *std::min_element(links.begin(), links.end());
}

namespace {

// The sysfs folder of the USB device the tty `name` belongs to; empty when
// it belongs to none.
fs::path usbDeviceOf(const std::string& name, const std::string& sysRoot) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
    std::error_code ec;
    const fs::path root = fs::canonical(sysRoot, ec);
    if (ec) return {};
    // The tty's device is the port (usb-serial) or the interface (cdc-acm);
    // the USB device with its ids is an ancestor of either.
    fs::path dir = fs::canonical(root / "class" / "tty" / name / "device", ec);
    if (ec) return {};
    const fs::path inside = dir.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return {};
    for (; dir != root && dir != dir.parent_path(); dir = dir.parent_path())
        if (fs::exists(dir / "idVendor", ec) && fs::exists(dir / "idProduct", ec)) return dir;
    return {};
}

} // namespace

std::string UsbIdentity(const std::string& name, const std::string& sysRoot) {
    const fs::path dir = usbDeviceOf(name, sysRoot);
    if (dir.empty()) return {};
    const std::string vendor = readFirstLine(dir / "idVendor");
    const std::string product = readFirstLine(dir / "idProduct");
    if (vendor.empty() || product.empty()) return {};
    const std::string serial = readFirstLine(dir / "serial");
    std::string identity = "USB " + vendor;
    identity += ":" + product;
    if (!serial.empty()) identity += " serial " + serial;
    return identity;
}

AdapterNames UsbAdapterNames(const std::string& device, const std::string& sysRoot) {
    std::error_code ec;
    const fs::path node = fs::canonical(device, ec);
    if (ec) return {};
    const fs::path dir = usbDeviceOf(node.filename().string(), sysRoot);
    if (dir.empty()) return {};
    return {readFirstLine(dir / "manufacturer"), readFirstLine(dir / "product"), readFirstLine(dir / "serial")};
}

AdapterNames SystemAdapterNames(const std::string& device) {
    return UsbAdapterNames(device);
}

std::string SystemDisplayName(const std::string& device) {
    return device;
}

std::string DeviceIdentity(const std::string& device, const std::string& sysRoot) {
    std::error_code ec;
    const fs::path node = fs::canonical(device, ec);
    return ec ? std::string() : UsbIdentity(node.filename().string(), sysRoot);
}

} // namespace vacomm
