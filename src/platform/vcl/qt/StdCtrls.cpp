// SPDX-License-Identifier: MIT
#include "platform/vcl/StdCtrls.h"

#include <QKeyEvent>

#include <limits>

namespace vcl {

void SetBounds(QWidget* control, int left, int top, int width, int height) {
    control->setGeometry(left, top, width, height);
}

bool HandleArrowKey(QWidget* control, QKeyEvent* e) {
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
    if (auto* form = dynamic_cast<TForm*>(control->window())) form->SelectSibling(control, forward);
    return true;
}

TButton::TButton(QWidget* parent, const QString& caption) : QPushButton(caption, parent) {
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick) Guarded([this] { OnClick(this); });
    });
}

bool TButton::event(QEvent* e) {
    // An access key clicks at once and leaves the focus where it is, so that a
    // handler sees the focus of the moment the key was pressed.
    if (e->type() == QEvent::Shortcut) {
        if (isEnabled()) click();
        return true;
    }
    return QPushButton::event(e);
}

void TButton::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // QPushButton would click a default button with Shift, Ctrl or Alt held too.
        if (e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))
            e->ignore();
        else
            click();
        return;
    }
    if (HandleArrowKey(this, e)) return;
    QPushButton::keyPressEvent(e);
}

TCheckBox::TCheckBox(QWidget* parent, const QString& caption) : QCheckBox(caption, parent) {
    connect(this, &QCheckBox::toggled, this, [this] {
        if (OnClick) Guarded([this] { OnClick(this); });
    });
}

bool TCheckBox::hitButton(const QPoint& pos) const {
    // The whole rectangle reacts, not only the indicator and the text.
    return rect().contains(pos);
}

void TCheckBox::keyPressEvent(QKeyEvent* e) {
    if (HandleArrowKey(this, e)) return;
    QCheckBox::keyPressEvent(e);
}

TEdit::TEdit(QWidget* parent) : QLineEdit(parent) {
    // Qt's default of 32,767 would silently drop what a long scan types.
    setMaxLength(std::numeric_limits<int>::max());
}

void TEdit::keyPressEvent(QKeyEvent* e) {
    // A key this field ignores would reach its container, which takes arrow
    // keys as moves of the focus.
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

TLabel::TLabel(QWidget* parent, const QString& caption) : QLabel(caption, parent) {}

void TLabel::SetPlace(int left, int top) {
    move(left, top);
    adjustSize();
}

void TLabel::SetFont(const TFont& spec) {
    QFont f = font();
    f.setFamilies(QStringList(spec.families.begin(), spec.families.end()));
    f.setPixelSize(spec.pixelHeight);
    f.setBold(spec.bold);
    setFont(f);
    adjustSize();
}

namespace {

int bevelStyle(TBevelCut cut) {
    switch (cut) {
    case bvLowered: return QFrame::Panel | QFrame::Sunken;
    case bvRaised: return QFrame::Panel | QFrame::Raised;
    case bvNone: break;
    }
    return QFrame::NoFrame;
}

} // namespace

TPanel::TPanel(QWidget* parent, TBevelCut outer, TBevelCut inner) : QFrame(parent), inner_(new QFrame(this)) {
    setFrameStyle(bevelStyle(outer));
    setLineWidth(1);
    inner_->setFrameStyle(bevelStyle(inner));
    inner_->setLineWidth(1);
    setFocusPolicy(Qt::NoFocus);
}

void TPanel::resizeEvent(QResizeEvent* e) {
    QFrame::resizeEvent(e);
    const int outer = frameStyle() == QFrame::NoFrame ? 0 : 1;
    inner_->setGeometry(rect().adjusted(outer, outer, -outer, -outer));
    inner_->lower();
}

TGroupBox::TGroupBox(QWidget* parent, const QString& caption) : QGroupBox(caption, parent) {
    setFocusPolicy(Qt::NoFocus);
}

void TGroupBox::focusInEvent(QFocusEvent* e) {
    // The panel itself can hold the focus (an arrow-key stop); QGroupBox would
    // pass it on to its first child, which would fire that child's enter event.
    QWidget::focusInEvent(e); // NOLINT(bugprone-parent-virtual-call)
}

void TGroupBox::keyPressEvent(QKeyEvent* e) {
    if (HandleArrowKey(this, e)) return;
    QGroupBox::keyPressEvent(e);
}

} // namespace vcl
