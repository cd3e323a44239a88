// SPDX-License-Identifier: MIT
// Run control: Start opens the port and locks the settings, Stop closes it,
// Minimieren minimises the program while it runs.
#include <string>

#include "platform/log/Log.h"
#include "serial/UnattendedStart.h"
#include "shell/Messages.h"
#include "shell/Unit1.h"

void TForm1::StartClick(TObject*) {
    const std::uint64_t run = ++run_;
    if (unattended_) unattended_->Cancel();
    Edit1->SetText(vcl::String());
    // A desktop that grants the keyboard for the run asks before the port
    // opens, so that nothing arrives while it asks; any other backend is made
    // once the port is open, as before.
    const bool grantFirst = keyboardPerRun_;
    if (grantFirst && !PrepareKeyboard(run)) return;
    grantEndReported_ = false;
    try {
        VaComm1->Open();
        Edit1->SetFocus();
        GroupBox1->SetEnabled(false);
        MinButton->SetEnabled(true);
        Start->SetEnabled(false);
        SetFormStyle(vcl::fsStayOnTop);
    } catch (...) {
        // The warning does not say why; the log does.
        try {
            throw;
        } catch (const std::exception& e) {
            logging::Log("COM %d: %s", static_cast<int>(PortNo), e.what());
        } catch (...) {
            logging::Log("COM %d: unknown error", static_cast<int>(PortNo));
        }
        EndKeyboardRun();
        vcl::ShowWarning(vcl::Utf8(shell::OpenFailureText(PortNo)));
        return;
    }
    if (!grantFirst) PrepareKeyboard(run);
}

void TForm1::StopClick(TObject*) {
    ++run_;
    if (unattended_) unattended_->Cancel();
    VaComm1->Close();
    GroupBox1->SetEnabled(true);
    MinButton->SetEnabled(false);
    Start->SetEnabled(true);
    SetFormStyle(vcl::fsNormal);
    EndKeyboardRun();
}

// The desktop ended the keyboard's grant (its remote-desktop session): the run
// ends as a failed open would leave it, with one report.
void TForm1::DesktopEndedGrant(const keys::KeyboardError& error) {
    if (grantEndReported_) return;
    grantEndReported_ = true;
    try {
        StopClick(nullptr);
    } catch (const std::exception& e) {
        // The report below still tells the user the run is over.
        logging::Log("COM %d: %s", static_cast<int>(PortNo), e.what());
    }
    vcl::ShowWarning(vcl::Utf8(shell::KeyboardErrorText(error)));
}

void TForm1::MinButtonClick(TObject*) {
    vcl::Application->Minimize();
}

// An unplugged adapter: the component waits for it to return and receives
// again by itself, so the run state stays as it is. The report stays aside:
// the returning adapter types on into the user's window, and Stop can end the
// wait. An adapter that comes and goes again adds no report to an open one.
void TForm1::DeviceLost(const vacomm::EVaCommError& error) {
    logging::Log("COM %d: %s", static_cast<int>(PortNo), error.what());
    if (lossReport_.IsOpen() && lossReportPort_ == PortNo) {
        logging::Log("COM %d: lost again; its report is still open", static_cast<int>(PortNo));
        return;
    }
    if (!vcl::Application) return;
    lossReport_ = vcl::Application->ReportAside(vcl::Exception(shell::DeviceLostText(PortNo)));
    lossReportPort_ = PortNo;
}
