/*
 * Runs the program's windows on Qt: the application object drives the event loop and shows message
 * boxes, while each form keeps its own keyboard order and active control. The application object
 * must exist before the first form, because a form registers itself as the main form while being
 * constructed. Key moves pick a target in the order lists and call setFocus; Qt's focus signal
 * then comes back to the form, which runs the exit and enter handlers through Guarded.
 */
#include "platform/vcl/Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cstdio>

namespace vcl {

TApplication* Application = nullptr;

TApplication::TApplication(QApplication& app) : app_(app) {
    Application = this;
    // Closing the main form ends the program; closing any other window never does.
    QApplication::setQuitOnLastWindowClosed(false);
    waitTimer_.setSingleShot(true);
    // Qt's default coarse timer may be off by 5% of the interval; this one aims at the
    // millisecond.
    waitTimer_.setTimerType(Qt::PreciseTimer);
}

TApplication::~TApplication() {
    // Another application object may have taken over the pointer since; it is then left alone.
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
    // This call blocks while no event is waiting, so the timer must already be running.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // A wait that ended early must not leave a timeout behind to cut a later one short.
    waitTimer_.stop();
}

void TApplication::Minimize() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Hidden forms are skipped because showMinimized would make them visible; the cast leaves
        // out message boxes and other windows that are not forms.
        if (dynamic_cast<TForm*>(w) && w->isVisible() && !w->isMinimized()) w->showMinimized();
    }
}

void TApplication::Terminate() {
    terminated_ = true;
    // Before Run there is no main loop to quit; the flag, which is never reset, makes a later Run
    // return 0 at once.
    if (running_) QCoreApplication::quit();
}

int TApplication::Run() {
    if (terminated_) return 0;
    running_ = true;
    const int result = QApplication::exec();
    running_ = false;
    return result;
}

void TApplication::HandleException(const std::exception& e) {
    const std::string text = ErrorReportText(e.what());
    std::fprintf(stderr, "quilbe: %s\n", text.c_str());
    ShowMessageBox(MessageKind::Error, title_, QString::fromStdString(text));
}

void TApplication::ShowMessageBox(MessageKind kind, const QString& caption, const QString& text) {
    // With a hook set no box opens, so the caller does not wait for a user.
    if (hook_) {
        hook_(kind, caption, text);
        return;
    }
    QMessageBox box(kind == MessageKind::Error ? QMessageBox::Critical : QMessageBox::Warning,
                    caption, text, QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    if (kind == MessageKind::Warning) {
        // Without this, rect() below would not yet have the size of the laid-out box.
        box.adjustSize();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->geometry();
            // On a 1920 by 1080 screen at the origin, a 300 by 120 box moves to (959 - 149, 539 -
            // 59) = (810, 480).
            box.move(area.center() - box.rect().center());
        }
    }
    // This runs a nested event loop: timers and posted events still reach the program's handlers
    // while the box is open.
    box.exec();
}

void Guarded(const std::function<void()>& handler) noexcept {
    // The outer block catches what the reporting itself throws; leaving a noexcept function that
    // way would end the program.
    try {
        try {
            handler();
        } catch (const EAbort&) {
        } catch (const std::exception& e) {
            if (Application) Application->HandleException(e);
            else std::fprintf(stderr, "quilbe: %s\n", e.what());
        } catch (...) {
            if (Application) Application->HandleException(Exception("Unbekannter Fehler"));
            else std::fputs("quilbe: unknown error\n", stderr);
        }
    } catch (...) {
        // The report itself failed (out of memory, say); nothing more can be shown.
        std::fputs("quilbe: error report failed\n", stderr);
    }
}

void ShowWarning(const QString& text) {
    // Without an application object the warning is dropped, not even printed.
    if (Application) Application->ShowMessageBox(MessageKind::Warning, "Warnung", text);
}

TForm::TForm(TBorderStyle border) {
    // CustomizeWindowHint turns off the default title bar buttons, so only those named are
    // requested: no maximise button, and minimise only on forms that are not dialogs.
    Qt::WindowFlags flags = Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    flags |= border == bsDialog ? Qt::Dialog : (Qt::Window | Qt::WindowMinimizeButtonHint);
    setWindowFlags(flags);
    // Stands in for the 11-pixel "MS Sans Serif" of every window's layout.
    QFont font(QStringLiteral("Liberation Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);
    if (Application && !Application->mainForm_) Application->mainForm_ = this;
    // The signal covers the whole application, so each form hears of moves in other windows too
    // and must filter them.
    focusConnection_ = connect(qApp, &QApplication::focusChanged, this,
                               [this](QWidget*, QWidget* now) { focusChanged(now); });
}

TForm::~TForm() {
    // Destroying the children moves the focus; this form must not hear of it.
    disconnect(focusConnection_);
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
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
        // Nothing is on screen before the native window exists, so the plain setter has nothing to
        // disturb.
        setWindowFlags(flags);
    }
}

void TForm::SetTabOrder(QWidget* parent, std::vector<QWidget*> stops) {
    tabOrder_[parent] = std::move(stops);
}

// Depth first: with A, G, B under the form and x, y under G, the result is A, G, x, y, B. A widget
// without an entry ends the descent; the lists must not form a cycle.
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

// isVisibleTo ignores whether the window itself is shown, so Show can find the first stop before
// the form appears.
bool canFocus(const QWidget* w) { return w->isEnabled() && w->isVisibleTo(w->window()); }

// Moves through `stops` from `from` (or from the end when it is not among them).
QWidget* nextStop(const std::vector<QWidget*>& stops, QWidget* from, bool forward,
                  bool (*eligible)(const QWidget*)) {
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    if (n == 0) return nullptr;
    auto at = std::find(stops.begin(), stops.end(), from) - stops.begin();
    // Step 1 then lands on index 0 going forward and on n - 1 going backward.
    if (at == n) at = forward ? n - 1 : 0;
    for (std::ptrdiff_t step = 1; step <= n; ++step) {
        // The second + n lifts a negative remainder: with n = 3 and at = 0, one step back gives
        // -1, then 2.
        const auto i = ((at + (forward ? step : -step)) % n + n) % n;
        if (stops[static_cast<std::size_t>(i)] != from && eligible(stops[static_cast<std::size_t>(i)]))
            return stops[static_cast<std::size_t>(i)];
    }
    return nullptr;
}

bool isTabStop(const QWidget* w) { return canFocus(w) && (w->focusPolicy() & Qt::TabFocus); }

} // namespace

// Qt calls this for Tab and Shift+Tab; the override puts the form's lists in place of Qt's own
// focus chain.
bool TForm::focusNextPrevChild(bool next) {
    QWidget* to = nextStop(keyboardOrder(), focusWidget(), next, isTabStop);
    if (!to) return false;
    to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool TForm::SelectSibling(QWidget* from, bool forward) {
    const auto it = tabOrder_.find(from->parentWidget());
    if (it == tabOrder_.end()) return false;
    // Using canFocus rather than isTabStop lets this reach siblings whose focus policy excludes
    // Tab.
    QWidget* to = nextStop(it->second, from, forward, canFocus);
    if (!to) return false;
    to->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void TForm::focusChanged(QWidget* now) {
    // Null means no widget of the application has the focus now. Keeping activeControl_ in these
    // cases makes a return to the same control fire no events.
    if (!now || now == activeControl_ || now == this || now->window() != this) return;
    QWidget* previous = activeControl_;
    // Stored before the handlers run, so a handler that moves the focus again starts from the new
    // control.
    activeControl_ = now;
    if (auto* events = dynamic_cast<TFocusEvents*>(previous); events && events->OnExit)
        Guarded([&] { events->OnExit(previous); });
    if (auto* events = dynamic_cast<TFocusEvents*>(now); events && events->OnEnter)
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
                // A 400 by 300 outer size on 1920 by 1080 gives (760, 390); the lower limit of 0
                // keeps the title bar of an oversized form on the screen.
                move(std::max(0, (area.width() - outer.width()) / 2),
                     std::max(0, (area.height() - outer.height()) / 2));
            }
        }
        // A control focused before the first showing keeps its place.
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

void TForm::closeEvent(QCloseEvent* event) {
    event->accept();
    // Terminate only asks the loop to end; Run returns after this handler has finished.
    if (Application && Application->MainForm() == this) Application->Terminate();
}

} // namespace vcl
