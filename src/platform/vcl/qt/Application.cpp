// SPDX-License-Identifier: MIT
// The application object on Qt: the message loop, minimising, the boxes.
#include <QApplication>
#include <QTimer>

#include <utility>
#include <vector>

#include "platform/log/Log.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/qt/MessageBox.h"
#include "platform/vcl/qt/Native.h"
#include "platform/vcl/qt/WindowGone.h"

namespace vcl {

struct TApplication::Platform {
    QTimer waitTimer;
    std::vector<QPointer<QWidget>> hiddenWithMain;
    // The main form's native window destroyed by another program ends the
    // program as closing it does.
    std::unique_ptr<detail::WindowGoneFilter> mainWindowGone;
};

TApplication* Application = nullptr;

TApplication::TApplication() : platform_(std::make_unique<Platform>()) {
    Application = this;
    // Closing the main form ends the program; closing any other window never does.
    QApplication::setQuitOnLastWindowClosed(false);
    platform_->waitTimer.setSingleShot(true);
    platform_->waitTimer.setTimerType(Qt::PreciseTimer);
    platform_->mainWindowGone = std::make_unique<detail::WindowGoneFilter>(
        [this]() -> QWidget* { return qt::Widget(mainForm_); },
        [this] {
            logging::Log("the main window was destroyed by another program; ending");
            Terminate();
        });
    qApp->installNativeEventFilter(platform_->mainWindowGone.get());
}

TApplication::~TApplication() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeNativeEventFilter(platform_->mainWindowGone.get());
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
    platform_->waitTimer.start(maxWaitMs);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    platform_->waitTimer.stop();
}

void TApplication::Minimize() {
    if (QWidget* w = qt::Widget(mainForm_); w && w->isVisible()) w->showMinimized();
}

// Reached from Minimize and from the window manager alike. A dialog is often
// not minimisable there, so the other forms are hidden rather than minimised.
void qt::MainFormStateChanged(TApplication& application, Qt::WindowStates oldState) {
    TApplication::Platform& platform = application.Native();
    const QWidget* main = Widget(application.MainForm());
    const bool wasMinimized = oldState & Qt::WindowMinimized;
    if (main->isMinimized() && !wasMinimized) {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w == main || !w->isVisible() || !dynamic_cast<TForm*>(ControlOf(w))) continue;
            platform.hiddenWithMain.emplace_back(w);
            w->hide();
        }
    } else if (!main->isMinimized() && wasMinimized) {
        for (const QPointer<QWidget>& w : std::exchange(platform.hiddenWithMain, {}))
            if (w) w->show();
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

TReport TApplication::ReportAside(const std::exception& e) {
    std::unique_ptr<QMessageBox> box = CreateMessageBox(MessageKind::Error, title_, LoggedReportText(e));
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    // Not even a click gives it the focus: the OK button and the close box
    // still work with the mouse.
    box->setWindowFlag(Qt::WindowDoesNotAcceptFocus);
    QObject::connect(box.get(), &QDialog::finished, box.get(), &QObject::deleteLater);
    box->show();
    return TReport([shown = QPointer<QMessageBox>(box.release())] { return shown && shown->isVisible(); });
}

void TApplication::ShowMessageBox(MessageKind kind, const String& caption, const String& text) {
    if (hook_) {
        hook_(kind, caption, text);
        return;
    }
    CreateMessageBox(kind, caption, text)->exec();
}

} // namespace vcl
