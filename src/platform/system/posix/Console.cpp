// SPDX-License-Identifier: MIT
// A POSIX program inherits its streams; nothing to do.
#include "platform/system/Console.h"

namespace sys {

void UseParentConsole() {}

} // namespace sys
