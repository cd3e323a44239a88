// SPDX-License-Identifier: MIT
// What stands behind a control on Win32: its window and what the framework
// keeps beside it. For this platform's own code and its tests.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/vcl/Controls.h"

namespace vcl {

class TForm;

namespace detail {

enum class Kind { Form, Button, CheckBox, Edit, Label, Panel, GroupBox };

struct Native {
    Kind kind;
    HWND hwnd = nullptr;
    // The control, from the end of its construction to the start of its
    // destruction; messages outside that time reach nobody.
    TControl* control = nullptr;
    // Its own enabled state; the window is enabled only while every parent is too.
    bool enabled = true;
    String hint;
    HFONT font = nullptr; // owned: a label's own font
    bool checked = false; // a check box's mark as last reported
    int outerBevel = 0;   // a panel's bevels (TBevelCut values)
    int innerBevel = 0;
    bool formFocusAsked = false; // the form itself is to hold the focus
    HWND tooltip = nullptr;      // a form's tooltip window

    explicit Native(Kind k) : kind(k) {}
    ~Native();
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
};

// UTF-8 <-> UTF-16 at the edge.
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The program's module, and a window class of ours registered once (Framework.cpp).
HINSTANCE Module();
const wchar_t* WindowClass(const wchar_t* name, WNDPROC proc, int background);
// The font of every window's layout: 11 pixels, sans serif.
HFONT LayoutFont();

// The layout is in pixels of a 96-dpi screen; the windows are made at the
// screen's own resolution (the program is DPI aware), so that they have the
// same size on every screen, sharp.
int Scale(int layoutPixels);
int Unscale(int screenPixels);

// The native of a window of ours; null for any other window.
Native* NativeOf(HWND hwnd);
// The form a window belongs to; null when none.
TForm* FormOf(HWND hwnd);

// Makes the window of a child control and attaches it.
std::unique_ptr<Native> MakeChild(Kind kind, TWinControl* parent, const wchar_t* windowClass, DWORD style,
                                  DWORD exStyle, const String& caption);

// What a parent window forwards from its WM_COMMAND.
void ChildCommand(HWND child, WORD code);

// A container's colours for its children and its own background: every
// container paints in the dialog colour. Sets `result` and returns true for
// the messages it answers.
bool ContainerColours(HWND hwnd, UINT message, WPARAM wParam, LRESULT& result);

// The keyboard rules of every form, applied before a message is dispatched;
// true when the message was used up.
bool PreTranslate(MSG& msg);

// The application's window: the owner of every form and its taskbar entry.
HWND ApplicationWindow();

// Re-applies the enabled state of a window and its children.
void ApplyEnabled(TControl* control);

} // namespace detail
} // namespace vcl
