// SPDX-License-Identifier: MIT
// The info dialog: product information, modeless, hidden when closed.
#pragma once

#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"

class TAboutBox : public vcl::TForm {
public:
    TAboutBox();

    vcl::TPanel* Panel1;
    vcl::TLabel* ProductName;
    vcl::TButton* OKButton;
    vcl::TLabel* Label1;
    vcl::TLabel* Label2;
    vcl::TLabel* Label3;
    vcl::TLabel* Label4;
    vcl::TLabel* Label5;
    vcl::TLabel* Label6;

    void OKButtonClick(vcl::TObject* Sender);
};

extern TAboutBox* AboutBox;
