// SPDX-License-Identifier: MIT
// The message box of the error report and the warning on Qt.
#pragma once

#include <QMessageBox>

#include <memory>

#include "platform/vcl/Forms.h"

namespace vcl {

// Caption, icon of the kind, one OK button that is both default and cancel,
// application modal. The text is plain text, broken into lines and cut with
// an ellipsis so that the box fits on the screen.
std::unique_ptr<QMessageBox> CreateMessageBox(MessageKind kind, const String& caption, const String& text);

} // namespace vcl
