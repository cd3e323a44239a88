// The framework's standard controls over Qt Widgets, only as wide as the
// program uses them. Every event handler runs through Guarded().
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/vcl/Forms.h"

namespace vcl {

// Place and size in pixels, relative to the parent's client area.
void SetBounds(QWidget* control, int left, int top, int width, int height);

class TButton : public QPushButton, public TFocusEvents {
public:
    TButton(QWidget* parent, const QString& caption);
    TNotifyEvent OnClick;
    void SetEnabled(bool enabled) { setEnabled(enabled); }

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

protected:
    void keyPressEvent(QKeyEvent* e) override;
};

class TLabel : public QLabel {
public:
    TLabel(QWidget* parent, const QString& caption);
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
