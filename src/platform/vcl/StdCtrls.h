// SPDX-License-Identifier: MIT
// The framework's standard controls, only as wide as the program uses them.
// Every event handler runs through Guarded().
#pragma once

#include <vector>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/Strings.h"

namespace vcl {

class TButton : public TWinControl, public TFocusEvents {
public:
    TButton(TWinControl* parent, const String& caption);
    TNotifyEvent OnClick;
    // The button Enter presses in its form; marked as such.
    void SetDefault(bool isDefault);
    bool Default() const { return default_; }
    // As a click by the user: nothing when disabled.
    void Click();

private:
    bool default_ = false;
};

class TCheckBox : public TWinControl, public TFocusEvents {
public:
    TCheckBox(TWinControl* parent, const String& caption);
    // Every change of the mark fires OnClick, by the user or by code; setting
    // the value it has fires nothing.
    TNotifyEvent OnClick;
    bool Checked() const;
    void SetChecked(bool checked);
};

// A single-line edit with no length limit. Up and Down move the caret as Left
// and Right do; neither they nor PageUp and PageDown leave the field.
class TEdit : public TWinControl, public TFocusEvents {
public:
    explicit TEdit(TWinControl* parent);
    String Text() const;
    void SetText(const String& value);
};

// A font by its first available family, its character height and weight.
struct TFont {
    std::vector<String> families;
    int pixelHeight = 11;
    bool bold = false;
};

// A label sizes itself to its text.
class TLabel : public TControl {
public:
    TLabel(TWinControl* parent, const String& caption);
    void SetPlace(int left, int top);
    void SetFont(const TFont& font);
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A panel with an outer and an inner bevel, one pixel each, in the parent's
// colour, with no caption; takes no focus. Controls placed on it are its children.
class TPanel : public TWinControl {
public:
    TPanel(TWinControl* parent, TBevelCut outer, TBevelCut inner);
};

// A captioned frame around controls; disabling it disables them. It takes
// the focus only as an arrow-key stop.
class TGroupBox : public TWinControl {
public:
    TGroupBox(TWinControl* parent, const String& caption);
};

} // namespace vcl
