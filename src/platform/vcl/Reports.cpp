// SPDX-License-Identifier: MIT
// The standard error report and the warning, as every platform shows them.
#include "platform/log/Log.h"
#include "platform/vcl/Forms.h"

namespace vcl {

String LoggedReportText(const std::exception& e) {
    String text = ErrorReportText(e.what());
    logging::Log("%s", text.c_str());
    return text;
}

void TApplication::HandleException(const std::exception& e) {
    ShowMessageBox(MessageKind::Error, title_, LoggedReportText(e));
}

void Guarded(const std::function<void()>& handler) noexcept {
    try {
        try {
            handler();
        } catch (const EAbort&) {
        } catch (const std::exception& e) {
            if (Application)
                Application->HandleException(e);
            else
                logging::Log("%s", e.what());
        } catch (...) {
            if (Application)
                Application->HandleException(Exception("Unbekannter Fehler"));
            else
                logging::Log("unknown error");
        }
    } catch (...) {
        // The report itself failed (out of memory, say); nothing more can be shown.
        logging::Log("error report failed");
    }
}

void ShowWarning(const String& text) {
    if (Application) Application->ShowMessageBox(MessageKind::Warning, "Warnung", text);
}

} // namespace vcl
