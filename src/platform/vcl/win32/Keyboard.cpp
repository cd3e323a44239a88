// SPDX-License-Identifier: MIT
// The keyboard rules of every form, applied by the message loop before a key
// reaches its window; the system's dialog navigation is not used.
//
// Tab and Shift+Tab walk the form's keyboard order (nothing with Ctrl or Alt);
// the arrow keys move among the siblings of a focused button, check box or
// group box (nothing with Alt), and in an edit Up and Down move the caret as
// Left and Right do; PageUp and PageDown stay in the edit. Enter without
// Shift, Ctrl or Alt clicks the focused push button, else the default
// button. Alt and a caption's access key click a button at once, leaving the
// focus where it is, and give a check box the focus and toggle it.
#include <cwctype>

#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/win32/Native.h"

namespace vcl::detail {

namespace {

bool held(int key) {
    return GetKeyState(key) < 0;
}

// The access key of a caption: the character after a single '&'.
wchar_t accessKey(const std::wstring& caption) {
    for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != L'&') continue;
        if (caption[i + 1] != L'&') return static_cast<wchar_t>(std::towupper(caption[i + 1]));
        ++i;
    }
    return 0;
}

TControl* findAccessKey(TWinControl* parent, wchar_t key) {
    for (TControl* control : parent->Controls()) {
        const Kind kind = control->Native().kind;
        if ((kind == Kind::Button || kind == Kind::CheckBox) && CanFocus(control) &&
            accessKey(Wide(control->Caption())) == key)
            return control;
        if (auto* container = dynamic_cast<TWinControl*>(control); container && CanFocus(container))
            if (TControl* found = findAccessKey(container, key)) return found;
    }
    return nullptr;
}

bool accessKeyPressed(TForm* form, WPARAM vk) {
    if (!((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))) return false;
    TControl* control = findAccessKey(form, static_cast<wchar_t>(vk));
    if (!control) return false;
    if (control->Native().kind == Kind::Button) {
        static_cast<TButton*>(control)->Click();
    } else {
        auto* box = static_cast<TCheckBox*>(control);
        box->SetFocus();
        box->SetChecked(!box->Checked());
    }
    return true;
}

} // namespace

bool PreTranslate(MSG& msg) {
    if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN) return false;
    TForm* form = FormOf(msg.hwnd);
    if (!form || !IsWindowEnabled(form->Native().hwnd)) return false;
    Native* native = NativeOf(msg.hwnd);
    TControl* focused = native && native->control != form ? native->control : nullptr;
    const Kind kind = focused ? native->kind : Kind::Form;
    const bool shift = held(VK_SHIFT);
    const bool ctrl = held(VK_CONTROL);
    const bool alt = msg.message == WM_SYSKEYDOWN ? (msg.lParam & (1 << 29)) != 0 : held(VK_MENU);

    switch (msg.wParam) {
    case VK_TAB:
        if (!ctrl && !alt) Guarded([&] { form->SelectNext(!shift); });
        return true;
    case VK_RETURN:
        if (shift || ctrl || alt) return true;
        if (kind == Kind::Button)
            static_cast<TButton*>(focused)->Click();
        else if (TButton* button = form->DefaultButton())
            button->Click();
        return true;
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN: {
        const bool forward = msg.wParam == VK_RIGHT || msg.wParam == VK_DOWN;
        if (kind == Kind::Edit) {
            if (msg.wParam == VK_UP) msg.wParam = VK_LEFT;
            if (msg.wParam == VK_DOWN) msg.wParam = VK_RIGHT;
            return false;
        }
        if (kind != Kind::Button && kind != Kind::CheckBox && kind != Kind::GroupBox) return false;
        if (!alt) Guarded([&] { form->SelectSibling(focused, forward); });
        return true;
    }
    case VK_PRIOR:
    case VK_NEXT: return kind == Kind::Edit;
    default:
        if (msg.message == WM_SYSKEYDOWN && alt && !ctrl) {
            bool used = false;
            Guarded([&] { used = accessKeyPressed(form, msg.wParam); });
            return used;
        }
        return false;
    }
}

} // namespace vcl::detail
