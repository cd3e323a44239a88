// SPDX-License-Identifier: MIT
// The main window: the landing field, the run buttons, the settings panel and
// the serial port component. The panel's and run control's handlers live in
// serial/; the data notification forwards to keys::TypingRoutine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keys/Keyboard.h"
#include "keys/Pause.h"
#include "keys/TypingRoutine.h"
#include "platform/system/DeviceArrival.h"
#include "platform/vacomm/VaComm.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"
#include "shell/CommandLine.h"

using vcl::TObject;

class TAboutBox;
class UnattendedStart;
namespace vcl {
class TDescriptorWatch;
}

class TForm1 : public vcl::TForm {
public:
    // What the window needs of the system; every member has a default.
    struct Services {
        vacomm::DeviceLookup deviceLookup; // device of a port number
        // The keyboard backend; what it is given keeps the window alive while
        // the desktop asks the user for the keyboard.
        std::function<std::unique_ptr<keys::Keyboard>(const keys::KeepWaiting&)> keyboard;
        // The backend is granted by the desktop for each run (the portal):
        // asked for at Start only, and a failure to get it fails the Start.
        bool keyboardPerRun = false;
        keys::TickClock* clock = nullptr;            // tick counter of the pause
        keys::MessagePump* pump = nullptr;           // message processing of the pause
        vacomm::Dispatcher* dispatcher = nullptr;    // hands the serial reader's calls over
        std::string deviceDir = sys::DeviceFolder(); // where a device awaited by --start appears
    };

private:
    // Declared before the controls and the component, so that they outlive
    // them: the component posts to the dispatcher until it is destroyed, and
    // the typing routine uses the clock and the pump.
    Services services_;
    std::unique_ptr<keys::TickClock> ownClock_;
    std::unique_ptr<keys::MessagePump> ownPump_;
    std::unique_ptr<vacomm::Dispatcher> ownDispatcher_;

public:
    TForm1();
    explicit TForm1(Services services);
    ~TForm1() override;

    vcl::TButton* MinButton;
    vcl::TEdit* Edit1;
    vcl::TGroupBox* GroupBox1;
    vcl::TCheckBox* bd96;
    vcl::TCheckBox* bd192;
    vcl::TCheckBox* Port1;
    vcl::TCheckBox* Port2;
    vcl::TCheckBox* Bit7;
    vcl::TCheckBox* Bit8;
    vcl::TCheckBox* Stop1;
    vcl::TCheckBox* Stop2;
    vcl::TButton* Start;
    vcl::TButton* Stop;
    vcl::TCheckBox* ParE;
    vcl::TCheckBox* ParN;
    vcl::TLabel* Label1;
    vcl::TEdit* Edit2;
    vcl::TLabel* verz;
    vcl::TButton* Button1;
    vcl::TCheckBox* bd24;
    vcl::TCheckBox* bd48;
    std::unique_ptr<vacomm::TVaComm> VaComm1;

    void FormCreate(TObject* Sender);
    void MinButtonClick(TObject* Sender);
    void StartClick(TObject* Sender);
    void StopClick(TObject* Sender);
    void Button1Click(TObject* Sender);
    void Port1Click(TObject* Sender);
    void Port2Click(TObject* Sender);
    void Port1Enter(TObject* Sender);
    void Port2Enter(TObject* Sender);
    void bd24Enter(TObject* Sender);
    void bd48Enter(TObject* Sender);
    void bd96Enter(TObject* Sender);
    void bd192Enter(TObject* Sender);
    void Bit7Enter(TObject* Sender);
    void Bit8Enter(TObject* Sender);
    void Stop1Enter(TObject* Sender);
    void Stop2Enter(TObject* Sender);
    void ParNEnter(TObject* Sender);
    void ParEEnter(TObject* Sender);
    void Edit2Exit(TObject* Sender);
    void VaComm1Data(vacomm::TVaComm* Sender, std::int32_t Count);

    // The dialog that Info shows; it is made after the window.
    void SetInfoDialog(TAboutBox* dialog) { infoDialog_ = dialog; }

    // The command line's choices, made through the handlers that the user's
    // clicks run; Start and minimising, where asked, follow once the message
    // loop runs (Start waits for a device that is not there yet).
    void ApplyStartOptions(const shell::StartOptions& options);

private:
    friend struct TForm1Access; // tests

    void CreateControls();
    void ConnectEvents();
    // Creates the keyboard backend ahead of the first character. A failure is
    // kept for the first notification to report, but a backend granted per
    // run is asked for here only, with the window kept alive while the
    // desktop asks; a failure is reported now: false then, and the run must
    // not start.
    bool PrepareKeyboard(std::uint64_t run) noexcept;
    // What the backend is given to wait for the desktop with (keys::KeepWaiting).
    bool WaitForDesktop(int fd, std::int32_t maxWaitMs);
    bool ProgramEnding() const;
    keys::Keyboard& TheKeyboard();
    // A backend granted for one run is given back once nothing types with it.
    void EndKeyboardRun() noexcept;
    // A notification's text has been typed (or given up).
    void TypingDone() noexcept;
    void DesktopEndedGrant(const keys::KeyboardError& error);
    void DeviceLost(const vacomm::EVaCommError& error);

    std::int32_t PortNo = 0;
    // Counts Starts and Stops, so a notification knows when its run has ended.
    std::uint64_t run_ = 0;

    keys::TypingRoutine typing_;
    TAboutBox* infoDialog_ = nullptr;
    // Made at Start; released (every key up) before the component goes.
    std::unique_ptr<keys::Keyboard> keyboard_;
    // The backend is granted per run (the portal): said by the services, or
    // learnt when it is made.
    bool keyboardPerRun_ = false;
    // The run ended while a text was being typed with a per-run backend: it
    // is given back once the text is done.
    bool keyboardEndsAfterTyping_ = false;
    // The run the backend serves now; its waits end when this one ends.
    std::uint64_t keyboardRun_ = 0;
    // Grants the desktop ended, replaced while a text still types with them;
    // given back once no text is typed.
    std::vector<std::unique_ptr<keys::Keyboard>> endedKeyboards_;
    // What wakes a wait for the desktop: one watch per descriptor, however
    // deeply the waits nest.
    std::map<int, std::unique_ptr<vcl::TDescriptorWatch>> desktopWatches_;
    // Notifications being typed, nested in each other's pauses.
    int typingDepth_ = 0;
    // The end of this run's grant has been reported.
    bool grantEndReported_ = false;
    // The report of an unplugged adapter, while the user has not closed it,
    // and the port it names.
    vcl::TReport lossReport_;
    std::int32_t lossReportPort_ = 0;
    // The command line's Start, while it waits.
    std::unique_ptr<UnattendedStart> unattended_;
};

extern TForm1* Form1;
