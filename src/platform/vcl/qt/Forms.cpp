// SPDX-License-Identifier: MIT
#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QWindow>

#include <algorithm>
#include <utility>

#include "platform/log/Log.h"
#include "platform/vcl/WindowGone.h"

namespace vcl {

namespace {

bool canFocus(const QWidget* w) {
    return w->isEnabled() && w->isVisibleTo(w->window());
}

} // namespace

TApplication* Application = nullptr;

TApplication::TApplication(QApplication& app) {
    Application = this;
    // Closing the main form ends the program; closing any other window never does.
    QApplication::setQuitOnLastWindowClosed(false);
    waitTimer_.setSingleShot(true);
    waitTimer_.setTimerType(Qt::PreciseTimer);
    mainWindowGone_ = std::make_unique<detail::WindowGoneFilter>(
        [this]() -> QWidget* { return mainForm_; },
        [this] {
            logging::Log("the main window was destroyed by another program; ending");
            Terminate();
        });
    app.installNativeEventFilter(mainWindowGone_.get());
}

TApplication::~TApplication() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(mainWindowGone_.get());
    if (Application == this) Application = nullptr;
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void TApplication::WaitAndProcessMessages(int maxWaitMs) {
    if (maxWaitMs <= 0) {
        ProcessMessages();
        return;
    }
    // The timer's event bounds the wait; any other message ends it earlier. A
    // handler running inside may restart the timer for its own wait: every
    // caller re-reads its clock afterwards, so that does no harm.
    waitTimer_.start(maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    waitTimer_.stop();
}

void TApplication::Minimize() {
    if (mainForm_ && mainForm_->isVisible()) mainForm_->showMinimized();
}

// Reached from Minimize and from the window manager alike. A dialog is often
// not minimisable there, so the other forms are hidden rather than minimised.
void TApplication::mainFormStateChanged(Qt::WindowStates oldState) {
    const bool wasMinimized = oldState & Qt::WindowMinimized;
    if (mainForm_->isMinimized() && !wasMinimized) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* form = dynamic_cast<TForm*>(w);
            if (!form || form == mainForm_ || !form->isVisible()) continue;
            hiddenWithMain_.emplace_back(form);
            form->hide();
        }
    } else if (!mainForm_->isMinimized() && wasMinimized) {
        for (const QPointer<TForm>& form : std::exchange(hiddenWithMain_, {}))
            if (form) form->show();
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    if (running_) QCoreApplication::quit();
}

int TApplication::Run() {
    if (terminated_) return 0;
    running_ = true;
    const int result = QApplication::exec();
    running_ = false;
    return result;
}

namespace {

// The report's text, logged as it is shown.
QString LoggedReportText(const std::exception& e) {
    const std::string text = ErrorReportText(e.what());
    logging::Log("%s", text.c_str());
    return QString::fromStdString(text);
}

} // namespace

void TApplication::HandleException(const std::exception& e) {
    ShowMessageBox(MessageKind::Error, title_, LoggedReportText(e));
}

TReport TApplication::ReportAside(const std::exception& e) {
    std::unique_ptr<QMessageBox> box = CreateMessageBox(MessageKind::Error, title_, LoggedReportText(e));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    // Not even a click gives it the focus: the OK button and the close box
    // still work with the mouse.
    box->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    QObject::connect(box.get(), &QDialog::finished, box.get(), &QObject::deleteLater);
    box->show();
    return TReport(box.release());
}

void TApplication::ShowMessageBox(MessageKind kind, const QString& caption, const QString& text) {
    if (hook_) {
        hook_(kind, caption, text);
        return;
    }
    CreateMessageBox(kind, caption, text)->exec();
}

namespace {

// The lines of one paragraph at most `width` wide, broken at spaces where
// possible and inside a word where not; no more than `maxLines` of them.
QStringList wrapParagraph(const QString& paragraph, const QFont& font, int width, qsizetype maxLines) {
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < maxLines; line = layout.createLine()) {
        line.setLineWidth(width);
        QString text = paragraph.mid(line.textStart(), line.textLength());
        while (text.endsWith(QLatin1Char(' '))) text.chop(1);
        lines << text;
    }
    layout.endLayout();
    if (lines.isEmpty()) lines << QString();
    return lines;
}

// `text` in lines of at most `width` pixels, no more lines than fit into
// `height`; what does not fit is cut, and the last line then ends in an ellipsis.
QString fitText(const QString& text, const QFont& font, int width, int height) {
    const QFontMetrics metrics(font);
    const qsizetype maxLines = std::max(1, height / metrics.lineSpacing());
    QStringList lines;
    bool cut = false;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        if (lines.size() == maxLines) {
            cut = true;
            break;
        }
        lines += wrapParagraph(paragraph, font, width, maxLines - lines.size() + 1);
        if (lines.size() > maxLines) {
            lines.resize(maxLines);
            cut = true;
            break;
        }
    }
    if (cut) {
        const QString ellipsis(QChar(0x2026));
        const int room = width - metrics.horizontalAdvance(ellipsis);
        lines.last() = wrapParagraph(lines.last(), font, room, 1).first() + ellipsis;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

std::unique_ptr<QMessageBox> CreateMessageBox(MessageKind kind, const QString& caption, const QString& text) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Warning);
    box->setWindowTitle(caption);
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    // Before any text: a guessed rich text would load whatever its markup names.
    box->setTextFormat(Qt::PlainText);
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        box->setText(text);
        return box;
    }
    // The text gets what the icon, the button row and the margins leave of a
    // box at most three quarters of the screen wide and high (the rest is for
    // the title bar), and no more than 500 pixels for reading.
    const QRect area = screen->availableGeometry();
    box->layout()->activate();
    const QSize chrome = box->layout()->totalMinimumSize();
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const QFont font = label ? label->font() : box->font();
    const QFontMetrics metrics(font);
    const int width = std::min(500, area.width() * 3 / 4 - chrome.width());
    const int height = area.height() * 3 / 4 - chrome.height();
    const QString fitted = fitText(text, font, std::max(width, metrics.maxWidth()), height);
    box->setText(fitted);
    if (label) {
        // Qt narrows a wide box by wrapping its text once more; the fitted
        // lines must stay as they are.
        int widest = 0;
        for (const QString& line : fitted.split(QLatin1Char('\n')))
            widest = std::max(widest, metrics.horizontalAdvance(line));
        label->setMinimumWidth(widest + metrics.averageCharWidth());
    }
    if (kind == MessageKind::Warning) {
        box->adjustSize();
        box->move(screen->geometry().center() - box->rect().center());
    }
    return box;
}

void Guarded(const std::function<void()>& handler) noexcept {
    try {
        try {
            handler();
        } catch (const EAbort&) {
        } catch (const std::exception& e) {
            if (Application)
                Application->HandleException(e);
            else
                logging::Log("%s", e.what());
        } catch (...) {
            if (Application)
                Application->HandleException(Exception("Unbekannter Fehler"));
            else
                logging::Log("unknown error");
        }
    } catch (...) {
        // The report itself failed (out of memory, say); nothing more can be shown.
        logging::Log("error report failed");
    }
}

void ShowWarning(const QString& text) {
    if (Application) Application->ShowMessageBox(MessageKind::Warning, "Warnung", text);
}

TForm::TForm(TBorderStyle border) {
    Qt::WindowFlags flags =
        Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    flags |= border == bsDialog ? Qt::Dialog : (Qt::Window | Qt::WindowMinimizeButtonHint);
    setWindowFlags(flags);
    // Stands in for the 11-pixel "MS Sans Serif" of every window's layout.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    if (Application && !Application->mainForm_) Application->mainForm_ = this;
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                               [this](QWidget* old, QWidget* now) { focusChanged(old, now); });
}

TForm::~TForm() {
    // Destroying the children moves the focus; this form must not hear of it.
    disconnect(focusConnection_);
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
}

void TForm::SetIcon(const QString& resource) {
    setWindowIcon(QIcon(resource));
}

void TForm::SetFormStyle(TFormStyle style) {
    if (style == formStyle_) return;
    formStyle_ = style;
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, style == fsStayOnTop);
    if (QWindow* window = windowHandle()) {
        // setWindowFlags would hide and re-create the window; telling the
        // platform window alone keeps place, state and focus.
        overrideWindowFlags(flags);
        window->setFlags(flags);
    } else {
        setWindowFlags(flags);
    }
}

void TForm::SetTabOrder(QWidget* parent, std::vector<QWidget*> stops) {
    tabOrder_[parent] = std::move(stops);
}

void TForm::appendOrder(QWidget* parent, std::vector<QWidget*>& out) const {
    const auto it = tabOrder_.find(parent);
    if (it == tabOrder_.end()) return;
    for (QWidget* w : it->second) {
        out.push_back(w);
        appendOrder(w, out);
    }
}

std::vector<QWidget*> TForm::keyboardOrder() const {
    std::vector<QWidget*> order;
    appendOrder(const_cast<TForm*>(this), order);
    return order;
}

namespace {

// Moves through `stops` from `from` (or from the end when it is not among them).
QWidget* nextStop(const std::vector<QWidget*>& stops, QWidget* from, bool forward, bool (*eligible)(const QWidget*)) {
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    if (n == 0) return nullptr;
    auto at = std::find(stops.begin(), stops.end(), from) - stops.begin();
    if (at == n) at = forward ? n - 1 : 0;
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        const auto i = ((at + (forward ? step : -step)) % n + n) % n;
        if (stops[static_cast<std::size_t>(i)] != from && eligible(stops[static_cast<std::size_t>(i)]))
            return stops[static_cast<std::size_t>(i)];
    }
    return nullptr;
}

bool isTabStop(const QWidget* w) {
    return canFocus(w) && (w->focusPolicy() & Qt::TabFocus);
}

} // namespace

bool TForm::focusNextPrevChild(bool next) {
    // Qt asks for the next stop when it disables or hides the control with the
    // focus; entering that stop would run its enter event unasked.
    if (QWidget* current = focusWidget(); current && current != this && !canFocus(current)) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    QWidget* to = nextStop(keyboardOrder(), focusWidget(), next, isTabStop);
    if (!to) return false;
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool TForm::SelectSibling(QWidget* from, bool forward) {
    const auto it = tabOrder_.find(from->parentWidget());
    if (it == tabOrder_.end()) return false;
    QWidget* to = nextStop(it->second, from, forward, canFocus);
    if (!to) return false;
    to->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void TForm::focusChanged(QWidget* old, QWidget* now) {
    if (!now) {
        // Disabling a container drops the focus of the control inside it.
        if (old && old->window() == this && !canFocus(old) && isActiveWindow()) setFocus(Qt::OtherFocusReason);
        return;
    }
    if (now == activeControl_ || now->window() != this) return;
    QWidget* previous = activeControl_;
    activeControl_ = now == this ? nullptr : now;
    if (auto* events = dynamic_cast<TFocusEvents*>(previous); events && events->OnExit)
        Guarded([&] { events->OnExit(previous); });
    if (auto* events = dynamic_cast<TFocusEvents*>(activeControl_); events && events->OnEnter)
        Guarded([&] { events->OnEnter(now); });
}

void TForm::Show() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    if (!placed_) {
        placed_ = true;
        if (position_ == poScreenCenter) {
            const QScreen* screen = QGuiApplication::primaryScreen();
            if (screen) {
                // The native window knows its frame, where the platform tells it.
                if (!windowHandle()) create();
                const QMargins frame = windowHandle()->frameMargins();
                const QRect area = screen->geometry();
                const QSize outer = size().grownBy(frame);
                move(std::max(0, (area.width() - outer.width()) / 2),
                     std::max(0, (area.height() - outer.height()) / 2));
            }
        }
        if (!focusWidget()) {
            const auto order = keyboardOrder();
            const auto first = std::find_if(order.begin(), order.end(), isTabStop);
            if (first != order.end()) (*first)->setFocus(Qt::ActiveWindowFocusReason);
        }
    }
    show();
    raise();
    activateWindow();
}

void TForm::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const auto held = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    if (enter && !held) {
        for (QPushButton* button : findChildren<QPushButton*>()) {
            if (button->isDefault() && canFocus(button)) {
                button->click();
                return;
            }
        }
    }
    QWidget::keyPressEvent(event);
}

void TForm::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && Application && Application->mainForm_ == this)
        Application->mainFormStateChanged(static_cast<QWindowStateChangeEvent*>(event)->oldState());
}

void TForm::closeEvent(QCloseEvent* event) {
    event->accept();
    if (Application && Application->MainForm() == this) Application->Terminate();
}

} // namespace vcl
