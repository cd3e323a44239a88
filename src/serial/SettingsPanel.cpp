// SPDX-License-Identifier: MIT
// The line settings panel. A baud, data-bit, stop-bit or parity value is taken
// when its box receives the focus, not when it is checked; a port is taken when
// a port box's mark changes. Entering a box clears the marks of its group's
// other boxes; the marks otherwise follow the user's clicks.
#include <string>

#include "platform/vacomm/PortLookup.h"
#include "serial/DelayText.h"
#include "serial/UnattendedStart.h"
#include "shell/Messages.h"
#include "shell/Unit1.h"

void TForm1::Port1Click(TObject*) {
    VaComm1->SetPortNum(1);
    PortNo = 1;
}

void TForm1::Port2Click(TObject*) {
    VaComm1->SetPortNum(2);
    PortNo = 2;
}

// Clearing a checked partner runs its click handler, which writes its own
// number: the port in force stays the same.
void TForm1::Port1Enter(TObject*) {
    Port2->SetChecked(false);
}
void TForm1::Port2Enter(TObject*) {
    Port1->SetChecked(false);
}

void TForm1::bd24Enter(TObject*) {
    bd48->SetChecked(false);
    bd96->SetChecked(false);
    bd192->SetChecked(false);
    VaComm1->SetBaudrate(vacomm::br2400);
}

void TForm1::bd48Enter(TObject*) {
    bd24->SetChecked(false);
    bd96->SetChecked(false);
    bd192->SetChecked(false);
    VaComm1->SetBaudrate(vacomm::br4800);
}

void TForm1::bd96Enter(TObject*) {
    bd24->SetChecked(false);
    bd48->SetChecked(false);
    bd192->SetChecked(false);
    VaComm1->SetBaudrate(vacomm::br9600);
}

void TForm1::bd192Enter(TObject*) {
    bd24->SetChecked(false);
    bd48->SetChecked(false);
    bd96->SetChecked(false);
    VaComm1->SetBaudrate(vacomm::br19200);
}

void TForm1::Bit7Enter(TObject*) {
    Bit8->SetChecked(false);
    VaComm1->SetDatabits(vacomm::db7);
}

void TForm1::Bit8Enter(TObject*) {
    Bit7->SetChecked(false);
    VaComm1->SetDatabits(vacomm::db8);
}

void TForm1::Stop1Enter(TObject*) {
    Stop2->SetChecked(false);
    VaComm1->SetStopbits(vacomm::sb1);
}

void TForm1::Stop2Enter(TObject*) {
    Stop1->SetChecked(false);
    VaComm1->SetStopbits(vacomm::sb2);
}

void TForm1::ParNEnter(TObject*) {
    ParE->SetChecked(false);
    VaComm1->SetParity(vacomm::paNone);
}

void TForm1::ParEEnter(TObject*) {
    ParN->SetChecked(false);
    VaComm1->SetParity(vacomm::paEven);
}

void TForm1::Edit2Exit(TObject*) {
    // On a conversion error the text stays as typed and the error is reported.
    const std::string text = vcl::ToUtf8(Edit2->Text());
    try {
        const std::string tidied = serial::TidyDelayText(text);
        if (tidied != text) Edit2->SetText(vcl::Utf8(tidied));
    } catch (const vcl::EConvertError& e) {
        throw shell::InUserWords(e);
    }
}

namespace {

// As a click on a box that does not have the focus: the focus enters it (its
// enter handler), then its mark is set (its click handler, where it has one).
void Choose(vcl::TCheckBox* box) {
    if (box->OnEnter) box->OnEnter(box);
    box->SetChecked(true);
}

} // namespace

void TForm1::ApplyStartOptions(const shell::StartOptions& options) {
    if (options.port) Choose(*options.port == 2 ? Port2 : Port1);
    if (options.baud) {
        switch (*options.baud) {
        case 2400: Choose(bd24); break;
        case 4800: Choose(bd48); break;
        case 19200: Choose(bd192); break;
        default: Choose(bd96); break;
        }
    }
    if (options.dataBits) Choose(*options.dataBits == 7 ? Bit7 : Bit8);
    if (options.stopBits) Choose(*options.stopBits == 2 ? Stop2 : Stop1);
    if (options.parity) Choose(*options.parity == shell::Parity::Even ? ParE : ParN);
    if (options.delayMs) {
        Edit2->SetText(vcl::Utf8(std::to_string(*options.delayMs)));
        Edit2Exit(Edit2);
    }
    if (options.start || options.minimized)
        unattended_ = std::make_unique<UnattendedStart>(
            *this, services_.deviceLookup ? services_.deviceLookup : vacomm::DeviceLookup(vacomm::SystemDeviceFor),
            services_.deviceDir, options.start, options.minimized);
}
