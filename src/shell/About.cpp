#include "shell/About.h"

#include <QFont>

#include "shell/Identity.h"
#include "shell/Unit1.h"

TAboutBox* AboutBox = nullptr;

TAboutBox::TAboutBox() : vcl::TForm(vcl::bsDialog) {
    AboutBox = this;
    SetCaption(QStringLiteral("Info"));
    SetClientSize(298, 242);
    SetPosition(vcl::poScreenCenter);

    // A lowered outer and a raised inner bevel, one pixel each.
    Panel1 = new QFrame(this);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panel1->setLineWidth(1);
    Panel1->setGeometry(8, 8, 281, 193);
    auto* inner = new QFrame(Panel1);
    inner->setFrameStyle(QFrame::Panel | QFrame::Raised);
    inner->setLineWidth(1);
    inner->setGeometry(1, 1, 279, 191);

    auto line = [this](const QString& text, int top) {
        auto* label = new vcl::TLabel(Panel1, text);
        label->move(8, top);
        label->adjustSize();
        return label;
    };
    ProductName = line(QStringLiteral("Quilbe ") + QString::fromUtf8(shell::Version().productVersion), 16);
    QFont heading = font();
    heading.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans")});
    heading.setPixelSize(19);
    heading.setBold(true);
    ProductName->setFont(heading);
    ProductName->adjustSize();

    Label2 = line(QStringLiteral("Tippt, was ein Gerät an der seriellen Leitung sendet,"), 48);
    Label3 = line(QStringLiteral("als Tasten in das Fenster, das den Fokus hat."), 64);
    Label6 = line(QStringLiteral("Version ") + QString::fromUtf8(shell::Version().productVersion), 80);
    Label4 = line(QStringLiteral("Für Ziffern 0 bis 9 und Buchstaben a bis z, A bis Z;"), 96);
    Label5 = line(QStringLiteral("Sonderzeichen je nach Tastaturbelegung."), 112);
    line(QStringLiteral("Quilbe-Projekt, freie Software unter der MIT-Lizenz,"), 152);
    Label1 = line(QStringLiteral("ohne Gewähr für die Eignung."), 168);

    OKButton = new vcl::TButton(this, QStringLiteral("OK"));
    vcl::SetBounds(OKButton, 111, 212, 75, 25);
    OKButton->setDefault(true);
    OKButton->OnClick = [this](vcl::TObject* sender) { OKButtonClick(sender); };
    SetTabOrder(this, {OKButton});
}

void TAboutBox::OKButtonClick(vcl::TObject*) {
    close();
}

// The main window's Info button: out of the stay-on-top layer, then the dialog.
void TForm1::Button1Click(TObject*) {
    SetFormStyle(vcl::fsNormal);
    if (infoDialog_) infoDialog_->Show();
}
