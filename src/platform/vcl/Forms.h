// SPDX-License-Identifier: MIT
// The framework layer over Qt Widgets: the application object and the form.
//
// A form keeps its own active control, so a control's enter and exit events
// fire only when the focus moves between controls of the same form, never on a
// return from another window. Keyboard order is kept per parent: Tab walks all
// stops of the form, the arrow keys only the stops that share a parent.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/vcl/SysUtils.h"

class QApplication;

namespace vcl {

namespace detail {
class WindowGoneFilter;
}

using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TForm;

// What the error report and the warning box show; tests replace the boxes.
enum class MessageKind { Error, Warning };
using MessageBoxHook = std::function<void(MessageKind kind, const QString& caption, const QString& text)>;

// A report shown beside the windows, as long as the user has not closed it.
class TReport {
public:
    TReport() = default;
    bool IsOpen() const { return !box_.isNull() && box_->isVisible(); }

private:
    friend class TApplication;
    explicit TReport(QMessageBox* box) : box_(box) {}
    QPointer<QMessageBox> box_;
};

class TApplication {
public:
    // The Qt application must exist first and outlive this.
    explicit TApplication(QApplication& app);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    const QString& Title() const { return title_; }
    void SetTitle(const QString& title) { title_ = title; }

    // The first form created; closing it ends the program.
    TForm* MainForm() const { return mainForm_; }

    // Handles every waiting message and returns.
    void ProcessMessages();
    // As ProcessMessages, but first waits up to maxWaitMs for a message when
    // none is waiting.
    void WaitAndProcessMessages(int maxWaitMs);

    // Minimises the main form; the other forms go and come back with it.
    void Minimize();
    // Ends the message loop; nested loops of running handlers finish first.
    void Terminate();
    bool Terminated() const { return terminated_; }
    int Run();

    // The standard error report: caption = title, text with the full stop rule.
    void HandleException(const std::exception& e);
    // The same report, but beside the windows instead of over them: it
    // neither blocks them nor takes the keyboard focus, so what the program
    // types meanwhile goes on into the window the user is typing into, never
    // into the report. Returns at once; the box lives until the user closes it.
    TReport ReportAside(const std::exception& e);
    void ShowMessageBox(MessageKind kind, const QString& caption, const QString& text);
    void SetMessageBoxHook(MessageBoxHook hook) { hook_ = std::move(hook); }

private:
    friend class TForm;
    void mainFormStateChanged(Qt::WindowStates oldState);

    QString title_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    bool running_ = false;
    QTimer waitTimer_;
    MessageBoxHook hook_;
    std::vector<QPointer<TForm>> hiddenWithMain_;
    // The main form's native window destroyed by another program ends the
    // program as closing it does.
    std::unique_ptr<detail::WindowGoneFilter> mainWindowGone_;
};

extern TApplication* Application;

// The box that ShowMessageBox runs: caption, icon of the kind, one OK button
// that is both default and cancel, application modal. The text is plain text,
// broken into lines and cut with an ellipsis so that the box fits on the screen.
std::unique_ptr<QMessageBox> CreateMessageBox(MessageKind kind, const QString& caption, const QString& text);

// Runs an event handler so that nothing escapes into a Qt frame: what it
// raises goes to the standard error report; EAbort is dropped silently.
void Guarded(const std::function<void()>& handler) noexcept;

// The warning box: caption "Warnung", exclamation icon, one OK button that is
// both default and cancel, centred on the screen; returns when it is closed.
void ShowWarning(const QString& text);

// Controls that have enter and exit events implement this.
class TFocusEvents {
public:
    TNotifyEvent OnEnter;
    TNotifyEvent OnExit;

protected:
    ~TFocusEvents() = default;
};

enum TFormStyle { fsNormal, fsStayOnTop };
enum TPosition { poDesigned, poScreenCenter };
enum TBorderStyle { bsSingle, bsDialog };

class TForm : public QWidget {
public:
    explicit TForm(TBorderStyle border);
    ~TForm() override;

    void SetCaption(const QString& caption) { setWindowTitle(caption); }
    // The window's icon, from the program's resources.
    void SetIcon(const QString& resource);
    // Closes the form: the main form ends the program, any other is hidden.
    void Close() { close(); }
    void SetClientSize(int width, int height) { setFixedSize(width, height); }
    void SetPosition(TPosition position) { position_ = position; }

    TFormStyle FormStyle() const { return formStyle_; }
    // Keeps the window's contents, state, place and focus.
    void SetFormStyle(TFormStyle style);

    // The control that last took the focus in this form; none when the focus
    // is on the form itself, where it goes when its control is disabled or
    // hidden (the control's exit event fires, no enter event does).
    QWidget* ActiveControl() const { return activeControl_; }

    // The keyboard order of the controls of one parent (the form or a
    // container), from tab number 0. A container in the list is an arrow-key
    // stop; Tab enters its own list in its place.
    void SetTabOrder(QWidget* parent, std::vector<QWidget*> stops);

    // Moves the focus to the next or previous stop among the siblings of
    // `from`, wrapping round and skipping disabled ones. False when none.
    bool SelectSibling(QWidget* from, bool forward);

    // Shows, raises and activates; placed by Position at the first showing only,
    // and always in the normal state.
    void Show();

protected:
    bool focusNextPrevChild(bool next) override;
    // Enter that no control takes presses the default push button, if any.
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void focusChanged(QWidget* old, QWidget* now);
    std::vector<QWidget*> keyboardOrder() const;
    void appendOrder(QWidget* parent, std::vector<QWidget*>& out) const;

    TPosition position_ = poDesigned;
    TFormStyle formStyle_ = fsNormal;
    bool placed_ = false;
    QWidget* activeControl_ = nullptr;
    std::map<QWidget*, std::vector<QWidget*>> tabOrder_;
    QMetaObject::Connection focusConnection_;
};

} // namespace vcl
