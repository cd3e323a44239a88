// Typing received data: the handler of the serial component's notification.
//
// How it works
//   The component's reader hands each arrival of data to this handler on the
//   user-interface thread and waits until it returns. The handler converts the
//   delay text once, reads every waiting byte and types each of them: a pause,
//   then the character's key events (keys/KeyEvents.h) through the keyboard
//   backend. The pause processes the user interface's messages, so Stop,
//   Minimieren and Info work while a text is typed, and a notification of a
//   port opened again by Start runs completely inside a pause of this one.
//   Stop closes the port at once; the text already read is still typed.
//   Every notification that got past the read ends with a Shift release.
//   A signal that ends the program halts the pump: the pause returns and no
//   further character is typed, so the program ends at once.
#include <QString>

#include <algorithm>
#include <cstdio>

#include "keys/KeyEvents.h"
#include "keys/Pause.h"
#include "shell/Unit1.h"

namespace {

// The user's words for a keyboard backend that cannot be had.
std::string KeyboardErrorText(const keys::KeyboardError& error) {
    using Kind = keys::KeyboardError::Kind;
    switch (error.kind()) {
    case Kind::NoDisplay:
        return "Die X-Anzeige ist nicht erreichbar, es können keine Tasten gesendet werden";
    case Kind::NoCompositor:
        return "Der Wayland-Compositor ist nicht erreichbar, es können keine Tasten gesendet werden";
    case Kind::NoVirtualKeyboard:
        return "Der Wayland-Compositor bietet keine virtuelle Tastatur, es können keine Tasten gesendet werden";
    case Kind::NoXTest:
        return "Der X-Server bietet keine XTest-Erweiterung, es können keine Tasten gesendet werden";
    case Kind::NoKeymap:
        return "Die Tastaturbelegung kann nicht gelesen werden, es können keine Tasten gesendet werden";
    case Kind::UinputMissing:
        return "/dev/uinput fehlt, es können keine Tasten gesendet werden. Bitte das Kernelmodul "
               "laden: sudo modprobe uinput";
    case Kind::UinputDenied:
        return "Kein Zugriff auf /dev/uinput, es können keine Tasten gesendet werden. Das Paket "
               "richtet dafür eine udev-Regel für die Gruppe \"input\" ein: bitte den Benutzer "
               "aufnehmen (sudo usermod -aG input $USER) und neu anmelden";
    case Kind::Io:
        break;
    }
    // The system's own words go to the log; the user gets ours.
    std::fprintf(stderr, "quilbe: keyboard: %s\n", error.what());
    return "Tasten können nicht gesendet werden, die Verbindung zur Anzeige oder zu /dev/uinput "
           "ist unterbrochen";
}

// Releases Shift when a notification ends, however it ends.
class ShiftReleaseAtEnd {
public:
    explicit ShiftReleaseAtEnd(keys::KeyInjector& injector) : injector_(injector) {}
    ~ShiftReleaseAtEnd() {
        try {
            injector_.send({&keys::kShiftRelease, 1});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quilbe: Shift release failed: %s\n", e.what());
        }
    }
    ShiftReleaseAtEnd(const ShiftReleaseAtEnd&) = delete;
    ShiftReleaseAtEnd& operator=(const ShiftReleaseAtEnd&) = delete;

private:
    keys::KeyInjector& injector_;
};

} // namespace

void TForm1::PrepareKeyboard() noexcept {
    if (keyboard_ || !services_.keyboard) return;
    try {
        keyboard_ = services_.keyboard();
    } catch (const std::exception& e) {
        // Reported by the first notification, which retries.
        std::fprintf(stderr, "quilbe: keyboard: %s\n", e.what());
    }
}

keys::Keyboard& TForm1::TheKeyboard() {
    if (!keyboard_) {
        if (!services_.keyboard) throw vcl::Exception("Keine Tastatur zum Senden der Zeichen");
        try {
            keyboard_ = services_.keyboard();
        } catch (const keys::KeyboardError& e) {
            throw vcl::Exception(KeyboardErrorText(e));
        }
    }
    return *keyboard_;
}

void TForm1::VaComm1Data(vacomm::TVaComm*, std::int32_t) {
    // Count plays no part: every byte that the read returns is typed.
    const std::int32_t delay = vcl::StrToInt(Edit2->Text().toStdString());
    keys::Keyboard& keyboard = TheKeyboard();
    const std::string text = VaComm1->ReadText();

    ShiftReleaseAtEnd releaseShift(keyboard);
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        // A virtual keyboard the desktop does not know yet would lose the key:
        // its settle time is waited out as part of the pause.
        keys::pause(std::max(delay, keyboard.msUntilReady()), *services_.clock, *services_.pump);
        if (services_.pump->halted()) break;
        const keys::CharEvents events = keys::charEvents(ch, keyboard.keyScan(ch));
        try {
            keyboard.send({events.begin(), events.size()});
        } catch (const keys::KeyboardError& e) {
            throw vcl::Exception(KeyboardErrorText(e));
        }
    }
}
