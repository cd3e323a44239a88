// SPDX-License-Identifier: MIT
#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>

#include "platform/vcl/Forms.h"
#include "platform/vcl/qt/Native.h"

namespace vcl {

namespace detail {
Native::~Native() {
    // Qt deletes the child widgets along with this one; a null pointer makes this a no-op.
    delete widget.data();
}
} // namespace detail

namespace qt {

// Null passes through, which TApplication::Minimize relies on when there is no main form.
QWidget* Widget(const TControl* control) {
    return control ? control->Native().widget.data() : nullptr;
}

TControl* ControlOf(const QWidget* widget) {
    // A cross-cast from QWidget to the ControlWidget mixed in beside it; null for a null widget or
    // a plain Qt one.
    const auto* w = dynamic_cast<const ControlWidget*>(widget);
    return w ? w->Control() : nullptr;
}

TForm* FormOf(const QWidget* widget) {
    // window() of a form's widget is that widget itself, so a form finds itself; under a window
    // that is no form, such as a message box, the result is null.
    return widget ? dynamic_cast<TForm*>(ControlOf(widget->window())) : nullptr;
}

} // namespace qt

TControl::TControl(TWinControl* parent, std::unique_ptr<detail::Native> native)
    : parent_(parent), native_(std::move(native)) {
    // Runs while the control is still under construction, so the parent may only store the pointer
    // here. Forms pass a null parent and are listed nowhere.
    if (parent_) parent_->owned_.emplace_back(this);
}

TControl::~TControl() = default;

void TControl::SetBounds(int left, int top, int width, int height) {
    native_->widget->setGeometry(left, top, width, height);
}

TRect TControl::Bounds() const {
    const QRect r = native_->widget->geometry();
    return {r.x(), r.y(), r.width(), r.height()};
}

String TControl::Caption() const {
    const QWidget* w = native_->widget;
    // A form's text is its window title. Kinds not tested here yield an empty string, and
    // SetCaption ignores them; a new captioned kind needs a branch in both.
    if (w->isWindow()) return qt::FromQt(w->windowTitle());
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return qt::FromQt(button->text());
    if (const auto* label = qobject_cast<const QLabel*>(w)) return qt::FromQt(label->text());
    if (const auto* group = qobject_cast<const QGroupBox*>(w)) return qt::FromQt(group->title());
    return {};
}

void TControl::SetCaption(const String& caption) {
    QWidget* w = native_->widget;
    if (w->isWindow())
        w->setWindowTitle(qt::ToQt(caption));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
        button->setText(qt::ToQt(caption));
    else if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(qt::ToQt(caption));
        // Outside a layout a QLabel keeps its old size, so a longer text would be cut off.
        label->adjustSize();
    } else if (auto* group = qobject_cast<QGroupBox*>(w))
        group->setTitle(qt::ToQt(caption));
}

bool TControl::Enabled() const {
    // Also false while a parent is disabled, so it can stay false after SetEnabled(true).
    return native_->widget->isEnabled();
}

void TControl::SetEnabled(bool enabled) {
    native_->widget->setEnabled(enabled);
}

bool TControl::Visible() const {
    const QWidget* w = native_->widget;
    // Asked relative to the window, so a control on a form not yet shown still counts as visible.
    return w->isVisibleTo(w->window());
}

String TControl::Hint() const {
    return qt::FromQt(native_->widget->toolTip());
}

void TControl::SetHint(const String& hint) {
    native_->widget->setToolTip(qt::ToQt(hint));
}

bool TControl::Focused() const {
    const QWidget* w = native_->widget;
    // The window remembers its focus widget while inactive, so this stays true when another window
    // is in front; hasFocus() would not.
    return w->window()->focusWidget() == w;
}

void TControl::SetFocus(FocusCause cause) {
    // Qt widgets act on the reason: a QLineEdit, for one, selects its whole text when reached by
    // Tab or Backtab.
    const Qt::FocusReason reason = cause == FocusCause::Next       ? Qt::TabFocusReason
                                   : cause == FocusCause::Previous ? Qt::BacktabFocusReason
                                                                   : Qt::OtherFocusReason;
    native_->widget->setFocus(reason);
}

} // namespace vcl
