// SPDX-License-Identifier: MIT
// The framework's standard controls over Qt Widgets, only as wide as the
// program uses them. Every event handler runs through Guarded().
#pragma once

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <vector>

#include "platform/vcl/Forms.h"
#include "platform/vcl/Strings.h"

namespace vcl {

// Place and size in pixels, relative to the parent's client area.
void SetBounds(QWidget* control, int left, int top, int width, int height);

class TButton : public QPushButton, public TFocusEvents {
public:
    TButton(QWidget* parent, const QString& caption);
    TNotifyEvent OnClick;
    void SetEnabled(bool enabled) { setEnabled(enabled); }
    // The button Enter presses in its form; marked as such.
    void SetDefault(bool isDefault) { setDefault(isDefault); }

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

class TCheckBox : public QCheckBox, public TFocusEvents {
public:
    TCheckBox(QWidget* parent, const QString& caption);
    // Every change of the mark fires OnClick, by the user or by code; setting
    // the value it has fires nothing.
    TNotifyEvent OnClick;
    bool Checked() const { return isChecked(); }
    void SetChecked(bool checked) { setChecked(checked); }

protected:
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* e) override;
};

// A single-line edit with no length limit. Up and Down move the caret as Left
// and Right do; neither they nor PageUp and PageDown leave the field.
class TEdit : public QLineEdit, public TFocusEvents {
public:
    explicit TEdit(QWidget* parent);
    QString Text() const { return text(); }
    void SetText(const QString& value) { setText(value); }
    void SetFocus() { setFocus(Qt::OtherFocusReason); }
    // The tooltip shown while the mouse pointer rests on the field.
    void SetHint(const String& hint) { setToolTip(hint); }

protected:
    void keyPressEvent(QKeyEvent* e) override;
};

// A font by its first available family, its character height and weight.
struct TFont {
    std::vector<String> families;
    int pixelHeight = 11;
    bool bold = false;
};

// A label sizes itself to its text.
class TLabel : public QLabel {
public:
    TLabel(QWidget* parent, const QString& caption);
    void SetPlace(int left, int top);
    void SetFont(const TFont& font);
};

enum TBevelCut { bvNone, bvLowered, bvRaised };

// A panel with an outer and an inner bevel, one pixel each, in the parent's
// colour, with no caption; takes no focus. Controls placed on it are its children.
class TPanel : public QFrame {
public:
    TPanel(QWidget* parent, TBevelCut outer, TBevelCut inner);

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QFrame* inner_;
};

class TGroupBox : public QGroupBox {
public:
    TGroupBox(QWidget* parent, const QString& caption);
    void SetEnabled(bool enabled) { setEnabled(enabled); }

protected:
    void focusInEvent(QFocusEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

// Arrow keys move the focus among the siblings of a push button, a check box
// or a container, with or without Shift or Ctrl; with Alt they do nothing.
// True when the key was an arrow key.
bool HandleArrowKey(QWidget* control, QKeyEvent* e);

} // namespace vcl
