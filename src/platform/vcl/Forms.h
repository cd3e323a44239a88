// SPDX-License-Identifier: MIT
// The application object and the form.
//
// A form keeps its own active control, so a control's enter and exit events
// fire only when the focus moves between controls of the same form, never on a
// return from another window. Keyboard order is kept per parent: Tab walks all
// stops of the form, the arrow keys only the stops that share a parent
// (FocusOrder.cpp, shared by every platform).
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Strings.h"
#include "platform/vcl/SysUtils.h"

namespace vcl {

class TForm;

// What the error report and the warning box show; tests replace the boxes.
enum class MessageKind { Error, Warning };
using MessageBoxHook = std::function<void(MessageKind kind, const String& caption, const String& text)>;

// A report shown beside the windows, as long as the user has not closed it.
class TReport {
public:
    TReport() = default;
    explicit TReport(std::function<bool()> isOpen) : isOpen_(std::move(isOpen)) {}
    bool IsOpen() const { return isOpen_ && isOpen_(); }

private:
    std::function<bool()> isOpen_;
};

class TApplication {
public:
    // The framework (Framework.h) must exist first and outlive this.
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    const String& Title() const { return title_; }
    void SetTitle(const String& title) { title_ = title; }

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
    void ShowMessageBox(MessageKind kind, const String& caption, const String& text);
    void SetMessageBoxHook(MessageBoxHook hook) { hook_ = std::move(hook); }

    // The platform's part; defined by each platform.
    struct Platform;
    Platform& Native() { return *platform_; }

private:
    friend class TForm;

    String title_;
    TForm* mainForm_ = nullptr;
    bool terminated_ = false;
    bool running_ = false;
    MessageBoxHook hook_;
    std::unique_ptr<Platform> platform_;
};

extern TApplication* Application;

// Runs an event handler so that nothing escapes into the platform's frames:
// what it raises goes to the standard error report; EAbort is dropped silently.
void Guarded(const std::function<void()>& handler) noexcept;

// The warning box: caption "Warnung", exclamation icon, one OK button that is
// both default and cancel, centred on the screen; returns when it is closed.
void ShowWarning(const String& text);

// The text of a report as it is shown, logged as it is.
String LoggedReportText(const std::exception& e);

enum TFormStyle { fsNormal, fsStayOnTop };
enum TPosition { poDesigned, poScreenCenter };
enum TBorderStyle { bsSingle, bsDialog };

class TForm : public TWinControl {
public:
    explicit TForm(TBorderStyle border);
    ~TForm() override;

    // The program's own icon, by its resource name.
    void SetIcon(const String& name);
    // Closes the form: the main form ends the program, any other is hidden.
    void Close();
    void SetClientSize(int width, int height);
    void SetPosition(TPosition position) { position_ = position; }

    TFormStyle FormStyle() const { return formStyle_; }
    // Keeps the window's contents, state, place and focus.
    void SetFormStyle(TFormStyle style);

    // Its window is the active one.
    bool Active() const;
    bool Minimized() const;

    // The control that last took the focus in this form; none when the focus
    // is on the form itself, where it goes when its control is disabled or
    // hidden (the control's exit event fires, no enter event does).
    TControl* ActiveControl() const { return activeControl_; }

    // The keyboard order of the controls of one parent (the form or a
    // container), from tab number 0. A container in the list is an arrow-key
    // stop; Tab enters its own list in its place.
    void SetTabOrder(TWinControl* parent, std::vector<TControl*> stops);

    // Moves the focus to the next or previous stop among the siblings of
    // `from`, wrapping round and skipping disabled ones. False when none.
    bool SelectSibling(TControl* from, bool forward);

    // Moves the focus to the next or previous Tab stop of the whole form, as
    // Tab and Shift+Tab do. False when none.
    bool SelectNext(bool forward);

    // Shows, raises and activates; placed by Position at the first showing only,
    // and always in the normal state.
    void Show();

    // Said by the platform whenever the focus moves to a control of this form
    // (none: to the form itself): runs the exit and enter events.
    void FocusMoved(TControl* now);

    // The first Tab stop that may take the focus; none when there is none.
    TControl* FirstTabStop() const;
    // The default push button Enter presses; none when it may not be pressed.
    class TButton* DefaultButton() const;

private:
    std::vector<TControl*> keyboardOrder() const;
    void appendOrder(const TWinControl* parent, std::vector<TControl*>& out) const;

    TPosition position_ = poDesigned;
    TFormStyle formStyle_ = fsNormal;
    bool placed_ = false;
    TControl* activeControl_ = nullptr;
    std::map<const TWinControl*, std::vector<TControl*>> tabOrder_;
};

// A control may take the focus now: enabled and shown.
bool CanFocus(const TControl* control);

} // namespace vcl
