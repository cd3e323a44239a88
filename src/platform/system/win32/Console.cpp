// SPDX-License-Identifier: MIT
// A program of the Windows subsystem starts without standard streams unless
// its starter redirected them. Started from a console, it may attach to that
// console and write there; a redirected stream is kept as it is.
#include "platform/system/Console.h"

#include <windows.h>

#include <cstdio>

namespace sys {

namespace {

bool leadsSomewhere(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

} // namespace

void UseParentConsole() {
    const bool out = leadsSomewhere(STD_OUTPUT_HANDLE);
    const bool err = leadsSomewhere(STD_ERROR_HANDLE);
    if (out && err) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!out) (void)std::freopen("CONOUT$", "w", stdout);
    if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}

} // namespace sys
