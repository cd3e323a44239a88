// SPDX-License-Identifier: MIT
#include "shell/Messages.h"

#include "shell/Printable.h"

namespace shell {

// Turns error kinds, refused command lines and port listings into the German text the user reads.
// The functions only build and return their result; showing it is left to callers such as
// StartClick, DeviceLost and DesktopEndedGrant. Words from the command line and names reported by
// a device go through Printable before they are joined into a sentence. The refusal text takes its
// lists of values from AcceptedValues, while the help text spells them out itself.
std::string OpenFailureText(std::int32_t portNo) {
    return "Com" + std::to_string(portNo) + " kann nicht geöffnet werden !!!!";
}

// Says that reception resumes by itself because the run is not stopped on a loss: DeviceLost
// leaves the port open and the settings locked.
std::string DeviceLostText(std::int32_t portNo) {
    return "Die Verbindung zu Com" + std::to_string(portNo) +
           " ist unterbrochen (Gerät entfernt?). Quilbe empfängt wieder, sobald das Gerät zurück ist; "
           "Stop beendet das Warten";
}

std::string KeyboardErrorText(const keys::KeyboardError& error) {
    using Kind = keys::KeyboardError::Kind;
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // kind. Without a case of its own, such a kind gets the general text at the end.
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
        // "$USER" is part of the text and is not replaced here; the user's shell expands it when
        // the command is pasted.
        return "Kein Zugriff auf /dev/uinput, es können keine Tasten gesendet werden. Das Paket "
               "richtet dafür eine udev-Regel für die Gruppe \"input\" ein: bitte den Benutzer "
               "aufnehmen (sudo usermod -aG input $USER) und neu anmelden";
    case Kind::NoPortal:
        return "Der Desktop bietet keine Fernsteuerung der Tastatur (RemoteDesktop-Portal), es können keine "
               "Tasten gesendet werden";
    case Kind::PortalRefused:
        return "Der Desktop hat die Fernsteuerung der Tastatur nicht erlaubt, es können keine Tasten gesendet "
               "werden. Start fragt erneut";
    case Kind::PortalClosed:
        return "Der Desktop hat die Fernsteuerung der Tastatur beendet, es werden keine Tasten mehr gesendet. "
               "Start fragt erneut";
    // These two have no remedy of their own to name and share the general text after the switch.
    case Kind::Abandoned:
    case Kind::Io: break;
    }
    return "Tasten können nicht gesendet werden, die Verbindung zur Anzeige oder zu /dev/uinput "
           "ist unterbrochen";
}

std::string NoKeyboardText() {
    return "Keine Tastatur zum Senden der Zeichen";
}

// Keeps the offending text in the new exception and replaces only its message, so a handler can
// still read Text(). For "12a" the message is "'12a' ist kein gültiger Integerwert". Edit2Exit
// throws the result in place of the original.
vcl::EConvertError InUserWords(const vcl::EConvertError& error) {
    return vcl::EConvertError(error.Text(), "'" + error.Text() + "' ist kein gültiger Integerwert");
}

std::string CommandLineRefusalText(const Refusal& refusal) {
    const std::string option = Printable(refusal.option);
    const std::string value = Printable(refusal.value);
    // Looked up with the raw name, since an escaped one might not match the table. It is empty for
    // unknown options and flags, whose messages below do not use it.
    std::string accepted = AcceptedValues(refusal.option);
    // Replaces "0..500" with a phrase that reads well in a sentence. The limit is written out
    // here, so it has to change together with kMaxDelay.
    if (refusal.option == "--delay") accepted = "eine ganze Zahl von 0 bis 500";
    const std::string hint = " (quilbe --help zeigt alle Optionen)";
    switch (refusal.kind) {
    case Refusal::Kind::Unknown:
        return "quilbe: unbekannte Option oder unerwartetes Argument \"" + option + "\"" + hint;
    case Refusal::Kind::MissingValue: return "quilbe: " + option + " braucht einen Wert: " + accepted;
    case Refusal::Kind::BadValue: return "quilbe: " + option + " \"" + value + "\" geht nicht; möglich ist " + accepted;
    case Refusal::Kind::UnwantedValue: return "quilbe: " + option + " nimmt keinen Wert (\"" + value + "\")";
    // The value shown is the one that clashed, not the one stored first: "--port 1 --port 2" names
    // "2".
    case Refusal::Kind::Conflict:
        return "quilbe: " + option + " ist mehrmals mit verschiedenen Werten angegeben (zuletzt \"" + value +
               "\"); möglich ist einer von " + accepted;
    }
    // Reached only if kind holds none of the listed values; it gives every path a return.
    return "quilbe: " + option + hint;
}

// Values, ranges and defaults are fixed text here: a change to the option tables or to the
// window's initial settings has to be repeated by hand.
std::string CommandLineHelpText() {
    return "Aufruf: quilbe [OPTION]...\n"
           "Tippt, was ein Gerät an der seriellen Leitung sendet, als Tasten in das Fenster mit dem Fokus.\n"
           "Ohne Optionen startet Quilbe mit COM 1, 9600 Baud, 8 Bit, 1 Stop, Parity None und\n"
           "Verzögerung 0, und wartet auf Start.\n"
           "\n"
           "  --port 1|2                  der COM-Port, wie \"COM 1\" und \"COM 2\"\n"
           "  --baud 2400|4800|9600|19200 die Baudrate\n"
           "  --bits 7|8                  die Datenbits\n"
           "  --stop 1|2                  die Stoppbits\n"
           "  --parity none|even          die Parität\n"
           "  --delay 0..500              die Verzögerung vor jedem Zeichen, in Millisekunden\n"
           "  --start                     Start drücken, sobald das Fenster da ist; ein Gerät, das\n"
           "                              noch fehlt, wird abgewartet\n"
           "  --minimized                 minimiert starten (mit --start: minimiert, während es tippt)\n"
           "  --ports                     zeigen, welches Gerät COM 1 und COM 2 gerade sind\n"
           "  --help                      diese Hilfe\n"
           "  --version                   die Version\n"
           "\n"
           "Werte auch als --baud=9600; Zahlen dezimal, führende Nullen erlaubt (--baud 09600).\n"
           "Jede Option wirkt wie die Wahl im Fenster.\n";
}

namespace {

// The names come from the device itself (its USB descriptors): shown
// escaped, so that none can write to the terminal.
std::string portLine(const PortListing& p) {
    std::string line = "COM " + std::to_string(p.port) + ": ";
    // Without a device path the names are ignored, even if they are filled in.
    if (p.device.empty()) return line + "kein Gerät\n";
    line += Printable(p.device, 200);
    std::string about;
    // Empty parts are skipped and the separator is added only after earlier text, so no stray
    // comma appears. A maker "A", no product and the serial "7" give "(A, Seriennummer 7)"; with
    // all three empty the brackets are left out too.
    for (const std::string* part : {&p.maker, &p.product}) {
        if (part->empty()) continue;
        if (!about.empty()) about += ", ";
        about += Printable(*part);
    }
    if (!p.serial.empty()) about += (about.empty() ? "" : ", ") + std::string("Seriennummer ") + Printable(p.serial);
    if (!about.empty()) line += " (" + about + ")";
    return line + "\n";
}

} // namespace

// The order follows the arguments, but the number printed is each listing's own port field.
std::string PortsText(const PortListing& com1, const PortListing& com2) {
    return portLine(com1) + portLine(com2);
}

// Adds no line end, unlike PortsText and the help text, which carry their own.
std::string WriteErrorText(const std::string& reason) {
    return "quilbe: Schreibfehler: " + reason;
}

} // namespace shell
