/*
 * Decides whether a device back under a vanished one's name is the same adapter, by comparing
 * identity strings: identityToMatch supplies the expected one, and mayTakeBack holds it against
 * what the path shows now, with `refused` kept by the caller between calls.
 */
#include "platform/vacomm/Identity.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/vacomm/PortLookup.h"

namespace vacomm::detail {

namespace fs = std::filesystem;

std::string identityOf(const std::string& device, const IdentityProbe& probe) {
    return probe ? probe(device) : DeviceIdentity(device);
}

std::optional<std::string> identityToMatch(const std::string& device, const std::string& returnPath,
                                           const IdentityProbe& probe) {
    if (fs::path(returnPath).parent_path() == kSerialByIdDir) return std::nullopt;
    return identityOf(device, probe);
}

bool mayTakeBack(const std::string& returnPath, const std::optional<std::string>& expected, const IdentityProbe& probe,
                 std::optional<std::string>& refused) {
    // No identity to match: true even while the path is missing, so the open itself has to find
    // that out.
    if (!expected) return true;
    std::error_code ec;
    if (!fs::exists(returnPath, ec)) return false; // not there yet
    const std::string found = identityOf(returnPath, probe);
    if (found == *expected) return true;
    // An unset `refused` differs even from an empty identity, so a device without one is still
    // logged the first time.
    if (found != refused) {
        const auto describe = [](const std::string& id) {
            return id.empty() ? std::string("a device without USB identity") : id;
        };
        std::fprintf(stderr, "quilbe: %s is another device now (%s), not opened; waiting for %s\n", returnPath.c_str(),
                     describe(found).c_str(), describe(*expected).c_str());
        refused = found;
    }
    return false;
}

} // namespace vacomm::detail
