// SPDX-License-Identifier: MIT
// The form on Qt: a top-level widget that tells its form where the focus
// went and asks it where Tab and Enter lead.
#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QIcon>
#include <QKeyEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/qt/Native.h"

namespace vcl {

namespace {

class FormWidget final : public QWidget, public qt::ControlWidget {
public:
    FormWidget(TForm* form, TBorderStyle border) : ControlWidget(form), form_(form) {
        Qt::WindowFlags flags =
            Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        flags |= border == bsDialog ? Qt::Dialog : (Qt::Window | Qt::WindowMinimizeButtonHint);
        setWindowFlags(flags);
        // Stands in for the 11-pixel "MS Sans Serif" of every window's layout.
        QFont font(QStringLiteral("Liberation Sans"));
        font.setStyleHint(QFont::SansSerif);
        font.setPixelSize(11);
        setFont(font);
        focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                                   [this](QWidget* old, QWidget* now) { focusChanged(old, now); });
    }

    // Destroying the children moves the focus; the form must not hear of it.
    void Detach() { disconnect(focusConnection_); }

protected:
    bool focusNextPrevChild(bool next) override { return form_->SelectNext(next); }

    // Enter that no control takes presses the default push button, if any.
    void keyPressEvent(QKeyEvent* event) override {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        const auto held = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (enter && !held) {
            if (TButton* button = form_->DefaultButton()) {
                button->Click();
                return;
            }
        }
        QWidget::keyPressEvent(event);
    }

    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::WindowStateChange && Application && Application->MainForm() == form_)
            qt::MainFormStateChanged(*Application, static_cast<QWindowStateChangeEvent*>(event)->oldState());
    }

    void closeEvent(QCloseEvent* event) override {
        event->accept();
        if (Application && Application->MainForm() == form_) Application->Terminate();
    }

private:
    void focusChanged(QWidget* old, QWidget* now) {
        if (!now) {
            // Disabling a container drops the focus of the control inside it.
            if (old && old->window() == this && !(old->isEnabled() && old->isVisibleTo(this)) && isActiveWindow())
                setFocus(Qt::OtherFocusReason);
            return;
        }
        if (now->window() != this) return;
        // A widget inside a control (none here so far) counts as the control.
        TControl* control = nullptr;
        for (const QWidget* w = now; w && w != this && !control; w = w->parentWidget()) control = qt::ControlOf(w);
        form_->FocusMoved(control);
    }

    TForm* form_;
    QMetaObject::Connection focusConnection_;
};

FormWidget& formWidget(const TForm* form) {
    return static_cast<FormWidget&>(*qt::Widget(form));
}

} // namespace

TForm::TForm(TBorderStyle border) : TWinControl(nullptr, qt::MakeNative(new FormWidget(this, border))) {
    if (Application && !Application->mainForm_) Application->mainForm_ = this;
}

TForm::~TForm() {
    formWidget(this).Detach();
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
}

void TForm::SetIcon(const String& name) {
    qt::Widget(this)->setWindowIcon(QIcon(QStringLiteral(":/quilbe/%1.png").arg(qt::ToQt(name))));
}

void TForm::Close() {
    qt::Widget(this)->close();
}

void TForm::SetClientSize(int width, int height) {
    qt::Widget(this)->setFixedSize(width, height);
}

bool TForm::Active() const {
    return qt::Widget(this)->isActiveWindow();
}

bool TForm::Minimized() const {
    return qt::Widget(this)->isMinimized();
}

void TForm::SetFormStyle(TFormStyle style) {
    if (style == formStyle_) return;
    formStyle_ = style;
    QWidget* w = qt::Widget(this);
    Qt::WindowFlags flags = w->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, style == fsStayOnTop);
    if (QWindow* window = w->windowHandle()) {
        // setWindowFlags would hide and re-create the window; telling the
        // platform window alone keeps place, state and focus.
        w->overrideWindowFlags(flags);
        window->setFlags(flags);
    } else {
        w->setWindowFlags(flags);
    }
}

void TForm::Show() {
    QWidget* w = qt::Widget(this);
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    if (!placed_) {
        placed_ = true;
        if (position_ == poScreenCenter) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                // The native window knows its frame, where the platform tells it.
                if (!w->windowHandle()) w->winId(); // makes the native window
                const QMargins frame = w->windowHandle()->frameMargins();
                const QRect area = screen->geometry();
                const QSize outer = w->size().grownBy(frame);
                w->move(std::max(0, (area.width() - outer.width()) / 2),
                        std::max(0, (area.height() - outer.height()) / 2));
            }
        }
        if (!w->focusWidget()) {
            if (TControl* first = FirstTabStop()) qt::Widget(first)->setFocus(Qt::ActiveWindowFocusReason);
        }
    }
    w->show();
    w->raise();
    w->activateWindow();
}

} // namespace vcl
