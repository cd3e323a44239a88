#include "shell/Messages.h"

#include <cstdio>

namespace shell {

std::string OpenFailureText(std::int32_t portNo) {
    return "Com" + std::to_string(portNo) + " kann nicht geöffnet werden !!!!";
}

std::string DeviceLostText(std::int32_t portNo) {
    return "Die Verbindung zu Com" + std::to_string(portNo) +
           " ist unterbrochen (Gerät entfernt?). Quilbe empfängt wieder, sobald das Gerät zurück ist; "
           "Stop beendet das Warten";
}

std::string KeyboardErrorText(const keys::KeyboardError& error) {
    using Kind = keys::KeyboardError::Kind;
    switch (error.kind()) {
    case Kind::NoDisplay: return "Die X-Anzeige ist nicht erreichbar, es können keine Tasten gesendet werden";
    case Kind::NoCompositor:
        return "Der Wayland-Compositor ist nicht erreichbar, es können keine Tasten gesendet werden";
    case Kind::NoVirtualKeyboard:
        return "Der Wayland-Compositor bietet keine virtuelle Tastatur, es können keine Tasten gesendet werden";
    case Kind::NoXTest: return "Der X-Server bietet keine XTest-Erweiterung, es können keine Tasten gesendet werden";
    case Kind::NoKeymap:
        return "Die Tastaturbelegung kann nicht gelesen werden, es können keine Tasten gesendet werden";
    case Kind::UinputMissing:
        return "/dev/uinput fehlt, es können keine Tasten gesendet werden. Bitte das Kernelmodul "
               "laden: sudo modprobe uinput";
    case Kind::UinputDenied:
        return "Kein Zugriff auf /dev/uinput, es können keine Tasten gesendet werden. Das Paket "
               "richtet dafür eine udev-Regel für die Gruppe \"input\" ein: bitte den Benutzer "
               "aufnehmen (sudo usermod -aG input $USER) und neu anmelden";
    case Kind::Io: break;
    }
    // The system's own words go to the log; the user gets ours.
    std::fprintf(stderr, "quilbe: keyboard: %s\n", error.what());
    return "Tasten können nicht gesendet werden, die Verbindung zur Anzeige oder zu /dev/uinput "
           "ist unterbrochen";
}

std::string NoKeyboardText() {
    return "Keine Tastatur zum Senden der Zeichen";
}

vcl::EConvertError InUserWords(const vcl::EConvertError& error) {
    return vcl::EConvertError(error.Text(), "'" + error.Text() + "' ist kein gültiger Integerwert");
}

} // namespace shell
