// SPDX-License-Identifier: MIT
#include "platform/vcl/Controls.h"

namespace vcl {

// A vector's own destructor promises no order of destruction, so the controls are popped one by
// one from the back.
TWinControl::~TWinControl() {
    while (!owned_.empty()) owned_.pop_back();
}

std::vector<TControl*> TWinControl::Controls() const {
    std::vector<TControl*> out;
    out.reserve(owned_.size());
    for (const auto& control : owned_) out.push_back(control.get());
    return out;
}

} // namespace vcl
