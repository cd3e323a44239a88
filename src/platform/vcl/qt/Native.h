// SPDX-License-Identifier: MIT
// What stands behind a control on Qt: its widget. For this platform's own
// code and its tests only; the program sees the framework's types alone.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"

namespace vcl::detail {

struct Native {
    explicit Native(QWidget* w) : widget(w) {}
    virtual ~Native();
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    // Gone already when Qt destroyed it with its parent.
    QPointer<QWidget> widget;
};

} // namespace vcl::detail

namespace vcl::qt {

// Every widget that stands behind a control knows its control.
class ControlWidget {
public:
    explicit ControlWidget(TControl* control) : control_(control) {}
    TControl* Control() const { return control_; }

protected:
    ~ControlWidget() = default;

private:
    TControl* control_;
};

// The widget behind a control; none for none.
QWidget* Widget(const TControl* control);
// The control a widget stands behind; none when it stands behind none.
TControl* ControlOf(const QWidget* widget);
// The form whose window holds the widget; none when there is none.
TForm* FormOf(const QWidget* widget);

inline std::unique_ptr<detail::Native> MakeNative(QWidget* widget) {
    return std::make_unique<detail::Native>(widget);
}

inline QString ToQt(const String& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline String FromQt(const QString& text) {
    return text.toStdString();
}

// Told by the main form when its window state changed.
void MainFormStateChanged(TApplication& application, Qt::WindowStates oldState);

} // namespace vcl::qt
