// SPDX-License-Identifier: MIT
// A control's widget as its own Qt class, for this platform's tests.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <type_traits>

#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/qt/Native.h"

namespace vcl::qt {

// Pairs a control type with the Qt class its widget derives from; types without an entry, such as
// TPanel, fall back to QWidget. Q looks the class up here, ignoring const on the control.
template <class Control> struct WidgetClass { using type = QWidget; };
template <> struct WidgetClass<TButton> { using type = QPushButton; };
template <> struct WidgetClass<TCheckBox> { using type = QCheckBox; };
template <> struct WidgetClass<TEdit> { using type = QLineEdit; };
template <> struct WidgetClass<TLabel> { using type = QLabel; };
template <> struct WidgetClass<TGroupBox> { using type = QGroupBox; };

template <class Control> auto* Q(Control* control) {
    using W = typename WidgetClass<std::remove_const_t<Control>>::type;
    // The cast is not checked at run time, so an entry above must name a real base of the
    // control's widget.
    return static_cast<W*>(Widget(control));
}

} // namespace vcl::qt
