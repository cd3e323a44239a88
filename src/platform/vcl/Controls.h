// SPDX-License-Identifier: MIT
// The framework's object and control types. A control is our own object;
// what stands behind it on screen (a Qt widget, a Win32 window) is the
// platform's and stays out of sight, so the program's code compiles
// unchanged on every platform. Each platform implements these classes in
// its own folder (platform/vcl/qt, platform/vcl/win32).
//
// A control belongs to its parent from its creation, as on the original
// framework: `new TButton(form, ...)` and the form destroys it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/vcl/Strings.h"

namespace vcl {

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Place and size in pixels.
struct TRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const TRect&) const = default;
};

class TWinControl;

namespace detail {
// What the platform puts behind a control; each platform defines it.
struct Native;
} // namespace detail

class TControl : public TObject {
public:
    ~TControl() override;

    TWinControl* Parent() const { return parent_; }

    // Relative to the parent's client area; a form's own place is its
    // client area's on the screen.
    void SetBounds(int left, int top, int width, int height);
    TRect Bounds() const;

    // A form's title, a button's or box's caption (with its '&' access key),
    // a label's text.
    String Caption() const;
    void SetCaption(const String& caption);

    bool Enabled() const;
    void SetEnabled(bool enabled);
    // Shown, with every parent shown too.
    bool Visible() const;

    // The tooltip shown while the mouse pointer rests on the control.
    String Hint() const;
    void SetHint(const String& hint);

    // Holds the keyboard focus of its form.
    bool Focused() const;
    // Moved by the keyboard (Tab, an arrow key), an edit selects its whole
    // text, as every platform's own dialogs do.
    enum class FocusCause { Program, Next, Previous };
    void SetFocus(FocusCause cause = FocusCause::Program);

    // For the platform's own code and its tests.
    detail::Native& Native() const { return *native_; }

protected:
    // `native` is made by the platform for this control; the parent takes
    // ownership of the control.
    TControl(TWinControl* parent, std::unique_ptr<detail::Native> native);

private:
    TWinControl* parent_;
    std::unique_ptr<detail::Native> native_;
};

// A control that holds others.
class TWinControl : public TControl {
public:
    // Destroys the controls it holds, last made first, while its own native
    // window is still there.
    ~TWinControl() override;

    // The controls it holds, in the order they were made.
    std::vector<TControl*> Controls() const;

protected:
    using TControl::TControl;

private:
    friend class TControl;
    std::vector<std::unique_ptr<TControl>> owned_;
};

// As control->SetBounds.
inline void SetBounds(TControl* control, int left, int top, int width, int height) {
    control->SetBounds(left, top, width, height);
}

// Controls that have enter and exit events implement this.
class TFocusEvents {
public:
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

protected:
    ~TFocusEvents() = default;
};

} // namespace vcl
