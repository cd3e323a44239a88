// SPDX-License-Identifier: MIT
// The message boxes on Win32: the modal error and warning boxes and the
// report aside, each fitted to the screen.
#pragma once

#include <string>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/Native.h"

namespace vcl::detail {

// `text` in lines of at most `width` pixels in the font selected into `dc`,
// broken at spaces where possible and inside a word where not, no more than
// `maxLines` of them; what does not fit is cut, and the last line then ends
// in an ellipsis.
std::wstring FitText(HDC dc, const std::wstring& text, int width, int maxLines);

// A modal box with the system's icon for its kind, the text fitted to the
// screen and one OK button, the default and cancel button; centred on the
// screen. Returns when it is closed.
void ShowModalBox(MessageKind kind, const String& caption, const String& text);

// An error box beside the windows: shown without activation, never taking
// the focus, closed by its OK button or its close box.
TReport ShowReportAside(const String& caption, const String& text);

} // namespace vcl::detail
