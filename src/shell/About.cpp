// SPDX-License-Identifier: MIT
#include "shell/About.h"

#include "shell/Unit1.h"
#include "shell/VersionRecord.h"

// Builds the info dialog at fixed coordinates and opens it from the main window. The constructor
// stores the new object in this global and wires the OK button to OKButtonClick, which closes the
// dialog. Button1Click belongs to the main form and shows the dialog held in infoDialog_.
TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox() : vcl::TForm(vcl::bsDialog) {
    AboutBox = this;
    SetCaption(vcl::Utf8("Info"));
    SetClientSize(298, 242);
    SetPosition(vcl::poScreenCenter);

    Panel1 = new vcl::TPanel(this, vcl::bvLowered, vcl::bvRaised);
    vcl::SetBounds(Panel1, 8, 8, 281, 193);

    // The labels are created on Panel1 rather than on the form, so it has to exist before the
    // first call.
    auto line = [this](const vcl::String& text, int top) {
        auto* label = new vcl::TLabel(Panel1, text);
        label->SetPlace(8, top);
        return label;
    };
    ProductName = line(vcl::Utf8("Quilbe ") + vcl::Utf8(shell::Version().productVersion), 16);
    ProductName->SetFont({{vcl::Utf8("Arial"), vcl::Utf8("Liberation Sans")}, 19, true});

    Label2 = line(vcl::Utf8("Tippt, was ein Gerät an der seriellen Leitung sendet,"), 48);
    Label3 = line(vcl::Utf8("als Tasten in das Fenster, das den Fokus hat."), 64);
    Label6 = line(vcl::Utf8("Version ") + vcl::Utf8(shell::Version().productVersion), 80);
    Label4 = line(vcl::Utf8("Für Ziffern 0 bis 9 und Buchstaben a bis z, A bis Z;"), 96);
    Label5 = line(vcl::Utf8("Sonderzeichen je nach Tastaturbelegung."), 112);
    line(vcl::Utf8("Quilbe-Projekt, freie Software unter der MIT-Lizenz,"), 152);
    Label1 = line(vcl::Utf8("ohne Gewähr für die Eignung."), 168);

    OKButton = new vcl::TButton(this, vcl::Utf8("OK"));
    // Centred by hand: 111 + 75 leaves 112 of the client width of 298 on the right.
    vcl::SetBounds(OKButton, 111, 212, 75, 25);
    OKButton->SetDefault(true);
    OKButton->OnClick = [this](vcl::TObject* sender) { OKButtonClick(sender); };
    SetTabOrder(this, {OKButton});
}

void TAboutBox::OKButtonClick(vcl::TObject*) {
    Close();
}

// The main window's Info button: out of the stay-on-top layer, then the dialog.
void TForm1::Button1Click(TObject*) {
    // StartClick puts the main window on top; left there, it could cover the dialog.
    SetFormStyle(vcl::fsNormal);
    if (infoDialog_) infoDialog_->Show();
}
