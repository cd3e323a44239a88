// SPDX-License-Identifier: MIT
#include "shell/Unit1.h"

#include "platform/log/Log.h"
#include "platform/system/EndRequests.h"
#include "platform/vacomm/PortLookup.h"
#include "platform/vcl/CallQueue.h"
#include "platform/vcl/DescriptorWatch.h"
#include "serial/UnattendedStart.h"
#include "shell/Messages.h"
#include "shell/VersionRecord.h"

TForm1* Form1 = nullptr;

namespace {

// Hands the serial reader's calls to the user-interface thread's message loop.
// Calls still waiting when it is destroyed are dropped with its context.
class LoopDispatcher final : public vacomm::Dispatcher {
public:
    void post(std::function<void()> call) override { queue_.Post(std::move(call)); }

private:
    vcl::TCallQueue queue_;
};

class ApplicationPump final : public keys::MessagePump {
public:
    void processMessages(std::int32_t maxWaitMs) override { vcl::Application->WaitAndProcessMessages(maxWaitMs); }
    bool halted() const override { return sys::EndingAtOnce(); }
};

// Fills in the defaults of what the caller left out; the defaults are owned
// by the window.
template <class Interface, class Default> Interface& OrOwn(Interface*& given, std::unique_ptr<Interface>& own) {
    if (!given) {
        own = std::make_unique<Default>();
        given = own.get();
    }
    return *given;
}

} // namespace

TForm1::TForm1() : TForm1(Services{}) {}

TForm1::TForm1(Services services)
    : vcl::TForm(vcl::bsSingle), services_(std::move(services)),
      typing_(OrOwn<keys::TickClock, keys::SteadyTickClock>(services_.clock, ownClock_),
              OrOwn<keys::MessagePump, ApplicationPump>(services_.pump, ownPump_)) {
    Form1 = this;
    keyboardPerRun_ = services_.keyboardPerRun;
    VaComm1 = std::make_unique<vacomm::TVaComm>(
        OrOwn<vacomm::Dispatcher, LoopDispatcher>(services_.dispatcher, ownDispatcher_));
    VaComm1->SetDeviceLookup(services_.deviceLookup ? services_.deviceLookup
                                                    : vacomm::DeviceLookup(vacomm::SystemDeviceFor));

    SetCaption(vcl::Utf8("Quilbe"));
    SetClientSize(409, 335);
    SetPosition(vcl::poScreenCenter);
    SetIcon(vcl::Utf8("quilbe"));
    CreateControls();
    ConnectEvents();
    vcl::Guarded([this] { FormCreate(this); });
    Show();
}

TForm1::~TForm1() {
    unattended_.reset();
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::CreateControls() {
    using vcl::SetBounds;
    Edit1 = new vcl::TEdit(this);
    SetBounds(Edit1, 64, 8, 273, 21);
    MinButton = new vcl::TButton(this, vcl::Utf8("&Minimieren"));
    SetBounds(MinButton, 16, 152, 121, 25);
    GroupBox1 = new vcl::TGroupBox(this, vcl::Utf8("Settings"));
    SetBounds(GroupBox1, 216, 48, 185, 273);
    Start = new vcl::TButton(this, vcl::Utf8("&Start"));
    SetBounds(Start, 16, 64, 121, 25);
    Stop = new vcl::TButton(this, vcl::Utf8("S&top"));
    SetBounds(Stop, 16, 96, 121, 25);
    Button1 = new vcl::TButton(this, vcl::Utf8("&Info"));
    SetBounds(Button1, 16, 216, 121, 25);
    Label1 = new vcl::TLabel(this, vcl::Utf8("Quilbe-Projekt, freie Software"));
    Label1->SetPlace(16, 288);

    auto box = [this](const char* caption, int left, int top, int width) {
        auto* b = new vcl::TCheckBox(GroupBox1, vcl::Utf8(caption));
        SetBounds(b, left, top, width, 17);
        return b;
    };
    bd96 = box("9600 Baud", 8, 88, 81);
    bd192 = box("19200 Baud", 96, 88, 81);
    Port1 = box("COM 1", 8, 24, 57);
    Port2 = box("COM 2", 96, 24, 57);
    Bit7 = box("7 Bit", 8, 152, 49);
    Bit8 = box("8 Bit", 8, 128, 49);
    Stop1 = box("1 Stop", 96, 128, 65);
    Stop2 = box("2 Stop", 96, 152, 57);
    ParE = box("Parity Even", 8, 208, 97);
    ParN = box("Parity None", 8, 184, 97);
    Edit2 = new vcl::TEdit(GroupBox1);
    SetBounds(Edit2, 96, 240, 49, 21);
    Edit2->SetHint(vcl::Utf8("Verzögerung zwischen den Zeichen.Der Wert kann zwischen 0 und 500 gewählt werden"));
    bd24 = box("2400 Baud", 8, 64, 81);
    bd48 = box("4800 Baud", 96, 64, 73);
    verz = new vcl::TLabel(GroupBox1, vcl::Utf8("msec"));
    verz->SetPlace(152, 244);

    SetTabOrder(this, {Edit1, MinButton, GroupBox1, Start, Stop, Button1});
    SetTabOrder(GroupBox1, {bd96, bd192, Port1, Port2, Bit7, Bit8, Stop1, Stop2, ParE, ParN, Edit2, bd24, bd48});
}

void TForm1::ConnectEvents() {
    auto bind = [this](void (TForm1::*handler)(TObject*)) {
        return [this, handler](TObject* sender) { (this->*handler)(sender); };
    };
    MinButton->OnClick = bind(&TForm1::MinButtonClick);
    Start->OnClick = bind(&TForm1::StartClick);
    Stop->OnClick = bind(&TForm1::StopClick);
    Button1->OnClick = bind(&TForm1::Button1Click);
    Port1->OnClick = bind(&TForm1::Port1Click);
    Port1->OnEnter = bind(&TForm1::Port1Enter);
    Port2->OnClick = bind(&TForm1::Port2Click);
    Port2->OnEnter = bind(&TForm1::Port2Enter);
    bd24->OnEnter = bind(&TForm1::bd24Enter);
    bd48->OnEnter = bind(&TForm1::bd48Enter);
    bd96->OnEnter = bind(&TForm1::bd96Enter);
    bd192->OnEnter = bind(&TForm1::bd192Enter);
    Bit7->OnEnter = bind(&TForm1::Bit7Enter);
    Bit8->OnEnter = bind(&TForm1::Bit8Enter);
    Stop1->OnEnter = bind(&TForm1::Stop1Enter);
    Stop2->OnEnter = bind(&TForm1::Stop2Enter);
    ParN->OnEnter = bind(&TForm1::ParNEnter);
    ParE->OnEnter = bind(&TForm1::ParEEnter);
    Edit2->OnExit = bind(&TForm1::Edit2Exit);

    VaComm1->OnData = [this](vacomm::TVaComm* sender, std::int32_t count) {
        vcl::Guarded([&] { VaComm1Data(sender, count); });
    };
    VaComm1->OnDeviceLost = [this](vacomm::TVaComm*, const vacomm::EVaCommError& error) {
        vcl::Guarded([&] { DeviceLost(error); });
    };
    VaComm1->OnDeviceBack = [this](vacomm::TVaComm* sender) {
        logging::Log("COM %d: %s is back, receiving again", static_cast<int>(PortNo), sender->DeviceName().c_str());
    };
    VaComm1->OnHandlerException = [](std::exception_ptr error) {
        vcl::Guarded([&] { std::rethrow_exception(error); });
    };
}

void TForm1::FormCreate(TObject*) {
    // The window always comes up normal: Show() clears a minimised start state.
    Edit1->SetText(vcl::String());
    MinButton->SetEnabled(false);
    Port1->SetChecked(true);
    bd96->SetChecked(true);
    Bit8->SetChecked(true);
    Stop1->SetChecked(true);
    ParN->SetChecked(true);
    VaComm1->SetBaudrate(vacomm::br9600);
    VaComm1->SetDatabits(vacomm::db8);
    VaComm1->SetStopbits(vacomm::sb1);
    VaComm1->SetParity(vacomm::paNone);
    Edit2->SetText(vcl::Utf8("0"));
}

bool TForm1::PrepareKeyboard(std::uint64_t run) noexcept {
    // A Start while the last run's text is still typed keeps its grant,
    // unless the desktop has ended it: then it asks anew, and the old text
    // ends quietly at its next key.
    keyboardEndsAfterTyping_ = false;
    keyboardRun_ = run;
    if (keyboard_ && keyboard_->ended()) {
        if (typingDepth_ > 0)
            endedKeyboards_.push_back(std::move(keyboard_));
        else
            keyboard_.reset();
    }
    if (keyboard_ || !services_.keyboard) return true;
    if (!keyboardPerRun_) {
        try {
            keyboard_ = services_.keyboard({});
            keyboardPerRun_ = keyboard_ && keyboard_->perRun();
        } catch (const std::exception& e) {
            // Reported by the first notification, which retries.
            logging::Log("keyboard: %s", e.what());
        }
        return true;
    }
    // No second Start while the desktop asks; Stop ends the wait.
    Start->SetEnabled(false);
    const keys::KeepWaiting keepWaiting = [this](int fd, std::int32_t maxWaitMs) {
        return WaitForDesktop(fd, maxWaitMs);
    };
    try {
        keyboard_ = services_.keyboard(keepWaiting);
    } catch (const std::exception& e) {
        logging::Log("keyboard: %s", e.what());
        if (run_ == run) Start->SetEnabled(true);
        const auto* error = dynamic_cast<const keys::KeyboardError*>(&e);
        if (error && error->kind() == keys::KeyboardError::Kind::Abandoned) return false;
        vcl::ShowWarning(vcl::Utf8(error ? shell::KeyboardErrorText(*error) : shell::NoKeyboardText()));
        return false;
    }
    if (run_ != run) {
        // Stopped in the last moment of the question: the grant is not kept
        // for a run that did not start.
        if (!VaComm1->Active()) EndKeyboardRun();
        return false;
    }
    Start->SetEnabled(true);
    return true;
}

bool TForm1::ProgramEnding() const {
    return services_.pump->halted() || (vcl::Application && vcl::Application->Terminated());
}

bool TForm1::WaitForDesktop(int fd, std::int32_t maxWaitMs) {
    if (ProgramEnding()) return false;
    // The watch only ends the wait; it goes once it has, so that an answer
    // left unread meanwhile (a report open above the wait) does not spin.
    const bool own = fd >= 0 && !desktopWatches_.contains(fd);
    if (own)
        desktopWatches_.emplace(fd,
                                std::make_unique<vcl::TDescriptorWatch>(fd, [this, fd] { desktopWatches_.erase(fd); }));
    services_.pump->processMessages(maxWaitMs);
    if (own) desktopWatches_.erase(fd);
    return run_ == keyboardRun_ && !ProgramEnding();
}

keys::Keyboard& TForm1::TheKeyboard() {
    if (!keyboard_) {
        if (!services_.keyboard) throw vcl::Exception(shell::NoKeyboardText());
        // A grant is asked for at Start only, never in the middle of a text.
        if (keyboardPerRun_)
            throw keys::KeyboardError(keys::KeyboardError::Kind::PortalClosed, "the remote-desktop session has ended");
        keyboard_ = services_.keyboard({});
    }
    return *keyboard_;
}

void TForm1::EndKeyboardRun() noexcept {
    if (!keyboard_ || !keyboard_->perRun()) return;
    if (typingDepth_ > 0) {
        keyboardEndsAfterTyping_ = true;
        return;
    }
    keyboard_.reset();
}

void TForm1::TypingDone() noexcept {
    if (typingDepth_ == 0) endedKeyboards_.clear();
    if (typingDepth_ == 0 && keyboardEndsAfterTyping_) {
        keyboardEndsAfterTyping_ = false;
        keyboard_.reset();
    }
}

void TForm1::VaComm1Data(vacomm::TVaComm*, std::int32_t) {
    ++typingDepth_;
    struct Done {
        TForm1& form;
        ~Done() {
            --form.typingDepth_;
            form.TypingDone();
        }
    } done{*this};
    const keys::Keyboard* used = nullptr;
    try {
        typing_({.delay = [this] { return vcl::StrToInt(vcl::ToUtf8(Edit2->Text())); },
                 .keyboard = [this, &used]() -> keys::Keyboard& {
                     keys::Keyboard& k = TheKeyboard();
                     used = &k;
                     return k;
                 },
                 .read = [this] { return VaComm1->ReadText(); },
                 .runEnded = [this, run = run_] { return run_ != run; }});
    } catch (const keys::KeyboardError& e) {
        // The system's own words go to the log; the user gets ours.
        logging::Log("keyboard: %s", e.what());
        // Its run ended and the portal did not answer: the rest of the text
        // is dropped, and Stop said all there is to say.
        if (e.kind() == keys::KeyboardError::Kind::Abandoned) return;
        if (e.kind() == keys::KeyboardError::Kind::PortalClosed) {
            // A grant already replaced by a new one ends only its own text.
            if (used && used != keyboard_.get()) return;
            DesktopEndedGrant(e);
            return;
        }
        throw vcl::Exception(shell::KeyboardErrorText(e));
    } catch (const vcl::EConvertError& e) {
        throw shell::InUserWords(e);
    }
}
