// SPDX-License-Identifier: MIT
#include "platform/vacomm/AdapterIdentity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "platform/log/Log.h"
#include "platform/vacomm/PortLookup.h"

namespace vacomm::detail {

namespace fs = std::filesystem;

namespace {

// Decides whether the node now under a vanished device's name may be taken for that device.
// mayTakeBack checks kind and identity by path before the open, and openedTheSameKind checks the
// kind again on the opened descriptor. Both get a reason from whyNotTakenBack, empty for
// acceptance, and pass it to admit, which logs a refusal and keeps its reason in the caller's
// `refused`.
constexpr unsigned kMultiplexerMajor = 5;
constexpr unsigned kMultiplexerMinor = 2;

std::string numbers(dev_t rdev) {
    return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
}

std::string describeNode(mode_t mode, dev_t rdev) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (!S_ISCHR(mode)) return "no character device";
    const std::optional<unsigned> kind = terminalKind(mode, rdev);
    // Only the multiplexer gets here: a character device has a kind in every other case.
    if (!kind) return "the pseudo-terminal multiplexer";
    if (*kind == kPseudoTerminalKind) return "a pseudo-terminal, " + numbers(rdev);
    return "character device " + numbers(rdev);
}

std::string describeIdentity(const std::string& id) {
    return id.empty() ? std::string("a device without USB identity") : id;
}

std::string describeMark(const DeviceMark& mark) {
    if (mark.identity && !mark.identity->empty()) return *mark.identity;
    if (mark.kind == kPseudoTerminalKind) return "a pseudo-terminal";
    if (mark.kind) return "a terminal of major " + std::to_string(*mark.kind);
    return "nothing that can come back";
}

// Logs a refusal once for as long as the same node is what is found.
bool admit(const std::string& returnPath, const DeviceMark& mark, const std::string& why,
           std::optional<std::string>& refused) {
    if (why.empty()) return true;
    // A `refused` without a value differs from any reason, so the first refusal is logged; after
    // that only a changed reason is.
    if (why != refused) {
        logging::Log("%s is another device now (%s), not opened; waiting for %s", returnPath.c_str(), why.c_str(),
                     describeMark(mark).c_str());
        refused = why;
    }
    return false;
}

} // namespace

std::optional<unsigned> terminalKind(mode_t mode, dev_t rdev) {
    if (!S_ISCHR(mode)) return std::nullopt;
    const unsigned m = major(rdev);
    if (m == kMultiplexerMajor && minor(rdev) == kMultiplexerMinor) return std::nullopt;
    // Folds the driver's eight majors into one kind: a slave that was 136:0 and is back as 138:4
    // still matches.
    if (m >= kPseudoTerminalKind && m <= kPseudoTerminalKind + 7) return kPseudoTerminalKind;
    return m;
}

std::optional<unsigned> terminalKindOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return std::nullopt;
    return terminalKind(st.st_mode, st.st_rdev);
}

std::string identityOf(const std::string& device, const IdentityProbe& probe) {
    return probe ? probe(device) : DeviceIdentity(device);
}

std::optional<std::string> identityToMatch(const std::string& device, const std::string& returnPath,
                                           const IdentityProbe& probe) {
    if (fs::path(returnPath).parent_path() == kSerialByIdDir) return std::nullopt;
    return identityOf(device, probe);
}

std::string whyNotTakenBack(const DeviceMark& mark, mode_t mode, dev_t rdev,
                            const std::function<std::string()>& identityFound) {
    const std::optional<unsigned> kind = terminalKind(mode, rdev);
    // The kind comes first, so a node of another driver is never probed. A mark without a kind
    // refuses every node.
    if (!kind || kind != mark.kind) return describeNode(mode, rdev);
    if (!mark.identity) return {};
    // An empty identity in the mark is compared too: a device marked without one is not replaced
    // by an adapter that shows one.
    const std::string found = identityFound();
    return found == *mark.identity ? std::string() : describeIdentity(found);
}

bool mayTakeBack(const std::string& returnPath, const DeviceMark& mark, const IdentityProbe& probe,
                 std::optional<std::string>& refused) {
    struct stat st {};
    // stat follows links, so a by-id name is judged by the node it leads to. A failure refuses
    // without logging and leaves `refused` as it was.
    if (::stat(returnPath.c_str(), &st) < 0) return false; // not there yet
    const std::string why =
        whyNotTakenBack(mark, st.st_mode, st.st_rdev, [&] { return identityOf(returnPath, probe); });
    return admit(returnPath, mark, why, refused);
}

bool openedTheSameKind(int fd, const std::string& returnPath, const DeviceMark& mark,
                       std::optional<std::string>& refused) {
    struct stat st {};
    // The mark goes on without its identity, so whyNotTakenBack returns before it would call the
    // empty function passed here.
    const std::string why = ::fstat(fd, &st) < 0
                                ? std::string("a node that cannot be examined")
                                : whyNotTakenBack({mark.kind, std::nullopt}, st.st_mode, st.st_rdev, {});
    return admit(returnPath, mark, why, refused);
}

} // namespace vacomm::detail
