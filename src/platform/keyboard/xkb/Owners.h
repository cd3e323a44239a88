// SPDX-License-Identifier: MIT
// Owning handles for libxkbcommon's objects, so that no backend writes its own
// deleters: a context, a keymap, a state, and the malloc'd text of a keymap.
#pragma once

#include <cstdlib>
#include <memory>

#include <xkbcommon/xkbcommon.h>

namespace keyboard {

struct XkbUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
    void operator()(char* text) const { std::free(text); }
};

using XkbContext = std::unique_ptr<xkb_context, XkbUnref>;
using XkbKeymap = std::unique_ptr<xkb_keymap, XkbUnref>;
using XkbState = std::unique_ptr<xkb_state, XkbUnref>;
using XkbText = std::unique_ptr<char, XkbUnref>;

} // namespace keyboard
