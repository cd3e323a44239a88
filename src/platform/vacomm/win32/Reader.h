// SPDX-License-Identifier: MIT
// The reader thread of an open port: waits for arrivals and for the return
// of a vanished device, and hands each to the user-interface thread.
#pragma once

#include <memory>

#include "platform/vacomm/win32/Session.h"

namespace vacomm::detail {

// The thread's body. Takes its own reference: the session lives as long as
// its reader. Returns once the session is stopped.
void readerMain(std::shared_ptr<Session> session) noexcept;

} // namespace vacomm::detail
