// SPDX-License-Identifier: MIT
// The version record of the program file. Its fields live in an ELF section of
// their own, readable with `readelf -p .quilbe.version` or `strings`.
#pragma once

namespace shell {

struct VersionRecord {
    const char* fileVersion;
    const char* productVersion;
    const char* fileDescription;
    const char* internalName;
    const char* productName;
    const char* originalFilename;
    const char* comments;
    const char* legalTrademarks;
    const char* companyName;
    const char* legalCopyright;
};

const VersionRecord& Version();

// "Quilbe in Arbeit": the desktop entry's name and the error boxes' caption.
const char* ApplicationTitle();

} // namespace shell
