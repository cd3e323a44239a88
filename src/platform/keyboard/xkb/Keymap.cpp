// SPDX-License-Identifier: MIT
// Compiling keymaps for the backends; see Keymap.h.
#include "platform/keyboard/xkb/Keymap.h"

namespace keyboard {

XkbContext SelfContainedContext() {
    return XkbContext(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
}

XkbKeymap CompileKeymap(const KeyboardConfig& config) {
    // Names need the system's keyboard data, so the default include path stays.
    const XkbContext context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) return nullptr;
    const xkb_rule_names names{
        .rules = "evdev",
        .model = config.model.c_str(),
        .layout = config.layout.c_str(),
        .variant = config.variant.c_str(),
        .options = config.options.c_str(),
    };
    return XkbKeymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

XkbKeymap CompileKeymap(std::string_view text) {
    // A compositor sends a NUL-terminated text; whatever follows the NUL is not keymap.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    const XkbContext context = SelfContainedContext();
    if (!context) return nullptr;
    const std::string copy(text);
    return XkbKeymap(xkb_keymap_new_from_string(context.get(), copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::string KeymapAsText(xkb_keymap* keymap) {
    const XkbText text(xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1));
    return text ? std::string(text.get()) : std::string();
}

xkb_mod_mask_t ModifierMask(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
    return i == XKB_MOD_INVALID || i >= 32 ? 0 : xkb_mod_mask_t{1} << i;
}

} // namespace keyboard
