// SPDX-License-Identifier: MIT
// How every platform's component runs a handler of the program's: what it
// raises goes to OnHandlerException while the component lives, else to the
// log, and never into the reader or the message loop.
#pragma once

#include <exception>
#include <memory>

#include "platform/vacomm/VaComm.h"

namespace vacomm {

namespace detail {
// The log line of an exception nobody else can take.
void writeStderr(const std::exception_ptr& error) noexcept;
} // namespace detail

// `alive` by value: the handler may destroy this component and with it the
// component's own reference.
template <class Call>
void TVaComm::callHandler(std::shared_ptr<TVaComm*> alive, // NOLINT(performance-unnecessary-value-param)
                          Call&& call) noexcept {
    try {
        call();
    } catch (...) {
        if (TVaComm* self = *alive)
            self->reportException(std::current_exception());
        else
            detail::writeStderr(std::current_exception());
    }
}

} // namespace vacomm
