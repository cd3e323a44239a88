// SPDX-License-Identifier: MIT
// The standard controls on Qt: each control's widget, with the keys it
// handles differently from Qt's own.
#include "platform/vcl/StdCtrls.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <limits>

#include "platform/vcl/qt/Native.h"

namespace vcl {

namespace {

// Arrow keys move the focus among the siblings of a push button, a check box
// or a container, with or without Shift or Ctrl; with Alt they do nothing.
// True when the key was an arrow key.
bool handleArrowKey(TControl* control, QKeyEvent* e) {
    bool forward = false;
    switch (e->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down: forward = true; break;
    case Qt::Key_Left:
    case Qt::Key_Up: break;
    default: return false;
    }
    // Shift and Ctrl make no difference. The key is used up in every case:
    // Qt's own handling would walk the whole window.
    if (e->modifiers() & (Qt::AltModifier | Qt::MetaModifier)) return true;
    if (TForm* form = qt::FormOf(qt::Widget(control))) form->SelectSibling(control, forward);
    return true;
}

void fire(const TNotifyEvent& event, TObject* sender) {
    if (event) Guarded([&] { event(sender); });
}

class ButtonWidget final : public QPushButton, public qt::ControlWidget {
public:
    ButtonWidget(TButton* owner, QWidget* parent, const String& caption)
        : QPushButton(qt::ToQt(caption), parent), ControlWidget(owner), owner_(owner) {
        setAutoDefault(false);
        connect(this, &QPushButton::clicked, this, [this] { fire(owner_->OnClick, owner_); });
    }

protected:
    bool event(QEvent* e) override {
        // An access key clicks at once and leaves the focus where it is, so
        // that a handler sees the focus of the moment the key was pressed.
        if (e->type() == QEvent::Shortcut) {
            if (isEnabled()) click();
            return true;
        }
        return QPushButton::event(e);
    }

    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            // QPushButton would click a default button with Shift, Ctrl or Alt held too.
            if (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
                e->ignore();
            else
                click();
            return;
        }
        if (handleArrowKey(owner_, e)) return;
        QPushButton::keyPressEvent(e);
    }

private:
    TButton* owner_;
};

class CheckBoxWidget final : public QCheckBox, public qt::ControlWidget {
public:
    CheckBoxWidget(TCheckBox* owner, QWidget* parent, const String& caption)
        : QCheckBox(qt::ToQt(caption), parent), ControlWidget(owner), owner_(owner) {
        connect(this, &QCheckBox::toggled, this, [this] { fire(owner_->OnClick, owner_); });
    }

protected:
    // The whole rectangle reacts, not only the indicator and the text.
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

    void keyPressEvent(QKeyEvent* e) override {
        if (handleArrowKey(owner_, e)) return;
        QCheckBox::keyPressEvent(e);
    }

private:
    TCheckBox* owner_;
};

class EditWidget final : public QLineEdit, public qt::ControlWidget {
public:
    EditWidget(TEdit* owner, QWidget* parent) : QLineEdit(parent), ControlWidget(owner) {
        // Qt's default of 32,767 would silently drop what a long scan types.
        setMaxLength(std::numeric_limits<int>::max());
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        // A key this field ignores would reach its container, which takes
        // arrow keys as moves of the focus.
        switch (e->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down: {
            QKeyEvent asHorizontal(e->type(), e->key() == Qt::Key_Up ? Qt::Key_Left : Qt::Key_Right, e->modifiers(),
                                   e->nativeScanCode(), e->nativeVirtualKey(), e->nativeModifiers(), e->text(),
                                   e->isAutoRepeat(), static_cast<quint16>(e->count()));
            QLineEdit::keyPressEvent(&asHorizontal);
            e->accept();
            return;
        }
        case Qt::Key_PageUp:
        case Qt::Key_PageDown: e->accept(); return;
        default: QLineEdit::keyPressEvent(e);
        }
    }
};

class LabelWidget final : public QLabel, public qt::ControlWidget {
public:
    LabelWidget(TLabel* owner, QWidget* parent, const String& caption)
        : QLabel(qt::ToQt(caption), parent), ControlWidget(owner) {}
};

int bevelStyle(TBevelCut cut) {
    switch (cut) {
    case bvLowered: return QFrame::Panel | QFrame::Sunken;
    case bvRaised: return QFrame::Panel | QFrame::Raised;
    case bvNone: break;
    }
    return QFrame::NoFrame;
}

class PanelWidget final : public QFrame, public qt::ControlWidget {
public:
    PanelWidget(TPanel* owner, QWidget* parent, TBevelCut outer, TBevelCut inner)
        : QFrame(parent), ControlWidget(owner), inner_(new QFrame(this)) {
        setFrameStyle(bevelStyle(outer));
        setLineWidth(1);
        inner_->setFrameStyle(bevelStyle(inner));
        inner_->setLineWidth(1);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QFrame::resizeEvent(e);
        const int outer = frameStyle() == QFrame::NoFrame ? 0 : 1;
        inner_->setGeometry(rect().adjusted(outer, outer, -outer, -outer));
        inner_->lower();
    }

private:
    QFrame* inner_;
};

class GroupBoxWidget final : public QGroupBox, public qt::ControlWidget {
public:
    GroupBoxWidget(TGroupBox* owner, QWidget* parent, const String& caption)
        : QGroupBox(qt::ToQt(caption), parent), ControlWidget(owner), owner_(owner) {
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void focusInEvent(QFocusEvent* e) override {
        // The panel itself can hold the focus (an arrow-key stop); QGroupBox
        // would pass it on to its first child, which would fire that child's
        // enter event.
        QWidget::focusInEvent(e); // NOLINT(bugprone-parent-virtual-call)
    }

    void keyPressEvent(QKeyEvent* e) override {
        if (handleArrowKey(owner_, e)) return;
        QGroupBox::keyPressEvent(e);
    }

private:
    TGroupBox* owner_;
};

} // namespace

TButton::TButton(TWinControl* parent, const String& caption)
    : TWinControl(parent, qt::MakeNative(new ButtonWidget(this, qt::Widget(parent), caption))) {}

void TButton::SetDefault(bool isDefault) {
    default_ = isDefault;
    static_cast<QPushButton*>(qt::Widget(this))->setDefault(isDefault);
}

void TButton::Click() {
    if (Enabled()) static_cast<QPushButton*>(qt::Widget(this))->click();
}

TCheckBox::TCheckBox(TWinControl* parent, const String& caption)
    : TWinControl(parent, qt::MakeNative(new CheckBoxWidget(this, qt::Widget(parent), caption))) {}

bool TCheckBox::Checked() const {
    return static_cast<const QCheckBox*>(qt::Widget(this))->isChecked();
}

void TCheckBox::SetChecked(bool checked) {
    static_cast<QCheckBox*>(qt::Widget(this))->setChecked(checked);
}

TEdit::TEdit(TWinControl* parent) : TWinControl(parent, qt::MakeNative(new EditWidget(this, qt::Widget(parent)))) {}

String TEdit::Text() const {
    return qt::FromQt(static_cast<const QLineEdit*>(qt::Widget(this))->text());
}

void TEdit::SetText(const String& value) {
    static_cast<QLineEdit*>(qt::Widget(this))->setText(qt::ToQt(value));
}

TLabel::TLabel(TWinControl* parent, const String& caption)
    : TControl(parent, qt::MakeNative(new LabelWidget(this, qt::Widget(parent), caption))) {}

void TLabel::SetPlace(int left, int top) {
    QWidget* w = qt::Widget(this);
    w->move(left, top);
    w->adjustSize();
}

void TLabel::SetFont(const TFont& spec) {
    QWidget* w = qt::Widget(this);
    QFont f = w->font();
    QStringList families;
    for (const String& family : spec.families) families << qt::ToQt(family);
    f.setFamilies(families);
    f.setPixelSize(spec.pixelHeight);
    f.setBold(spec.bold);
    w->setFont(f);
    w->adjustSize();
}

TPanel::TPanel(TWinControl* parent, TBevelCut outer, TBevelCut inner)
    : TWinControl(parent, qt::MakeNative(new PanelWidget(this, qt::Widget(parent), outer, inner))) {}

TGroupBox::TGroupBox(TWinControl* parent, const String& caption)
    : TWinControl(parent, qt::MakeNative(new GroupBoxWidget(this, qt::Widget(parent), caption))) {}

} // namespace vcl
