// SPDX-License-Identifier: MIT
#include "platform/vcl/win32/MessageBox.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace vcl::detail {

namespace {

// The width in pixels of the text on one line, in the font selected into `dc`. If measuring fails,
// the zeroed size gives 0.
int textWidth(HDC dc, const std::wstring& text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// The lines of one paragraph, at most `maxLines` of them.
std::vector<std::wstring> wrapParagraph(HDC dc, const std::wstring& paragraph, int width, std::size_t maxLines) {
    std::vector<std::wstring> lines;
    std::size_t at = 0;
    while (at < paragraph.size() && lines.size() < maxLines) {
        // The longest piece from `at` that fits, at least one character.
        std::size_t end = at + 1;
        while (end < paragraph.size() && textWidth(dc, paragraph.substr(at, end + 1 - at)) <= width) ++end;
        if (end < paragraph.size()) {
            // The search starts at `end`, the first character that did not fit, so a space right
            // there still ends a full line. With "aa bb cc" and room for five characters, the
            // space is found at 5 and the next line starts at 6; with room for four, it is found
            // at 2 and the line is "aa". A space at `at` itself does not count, as a break there
            // would give an empty line.
            const std::size_t space = paragraph.rfind(L' ', end);
            if (space != std::wstring::npos && space > at) end = space + 1;
        }
        std::wstring line = paragraph.substr(at, end - at);
        while (!line.empty() && line.back() == L' ') line.pop_back();
        lines.push_back(line);
        at = end;
    }
    // An empty paragraph still gives one empty line: blank lines in the text survive, and FitText
    // may call front() on the result.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

NONCLIENTMETRICSW metrics() {
    NONCLIENTMETRICSW m{};
    // The system reads cbSize to know which layout of the structure it is filling, so it must be
    // set before the call.
    m.cbSize = sizeof m;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0);
    return m;
}

// The text fitted to a box at most three quarters of the screen wide and
// high (the rest is for the icon, the button and the margins), and no more
// than 500 pixels wide for reading.
std::wstring fitToScreen(const std::wstring& text, HFONT font) {
    HDC dc = GetDC(nullptr);
    // FitText measures with whatever font `dc` holds, so the box's own font has to be selected
    // first; the old one goes back before the shared screen DC is released.
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // On a 1920 by 1080 screen the width is min(500, 1360) = 500 and the height 690, which is 46
    // lines of a font 15 pixels high. On 640 by 480 they are 400 and 240, or 16 lines. The lower
    // bounds in the call below keep room for one character and one line on a very small screen.
    const int width = std::min(500, GetSystemMetrics(SM_CXSCREEN) * 3 / 4 - 80);
    const int height = GetSystemMetrics(SM_CYSCREEN) * 3 / 4 - 120;
    std::wstring fitted = FitText(dc, text, std::max(width, static_cast<int>(tm.tmMaxCharWidth)),
                                  std::max(1, height / static_cast<int>(tm.tmHeight)));
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    return fitted;
}

// What a box's window owns, from the end of makeBox until WM_NCDESTROY deletes it. `open` is
// shared with the callers, so they can still read it after the window and this structure are gone.
struct Report {
    std::shared_ptr<bool> open = std::make_shared<bool>(true);
    HFONT font = nullptr;
    HWND ok = nullptr;
    std::wstring text;
    RECT textPlace{};
    HICON icon = nullptr;
    bool aside = false;
};

// In screen pixels. The icon is painted from this margin and a size of 32 in reportProc, while
// makeBox places the text and the button by the same numbers, so the two must change together.
constexpr int kMargin = 12;

// `report` is null for the messages sent while the window is being created, because makeBox
// attaches it last; every case that uses it checks for that.
LRESULT CALLBACK reportProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* report = reinterpret_cast<Report*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
    case WM_MOUSEACTIVATE:
        if (report && report->aside) return MA_NOACTIVATE;
        break;
    // Only the sender is compared, not the notification code. The OK button is made without
    // BS_NOTIFY; with that style its focus notifications would close the box as well.
    case WM_COMMAND:
        if (report && reinterpret_cast<HWND>(lParam) == report->ok) DestroyWindow(hwnd);
        return 0;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (report) {
            DrawIconEx(dc, kMargin, kMargin, report->icon, 32, 32, 0, nullptr, DI_NORMAL);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    // The last message of the window, when its children are already destroyed, so no control uses
    // the font any more. The icon is a shared one from LoadIconW and is not destroyed.
    case WM_NCDESTROY:
        if (report) {
            *report->open = false;
            DeleteObject(report->font);
            delete report;
        }
        break;
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The OK button: Enter and Esc press it too (it is the default and the
// cancel button). Beside the windows it takes no focus: a press on it would
// activate the box.
LRESULT CALLBACK okButton(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR aside) {
    // Posted, not sent: the command destroys the box and this button with it, and that should
    // happen after the button's procedure has returned. The button's handle in lParam is what
    // reportProc compares.
    const auto press = [hwnd] {
        PostMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(hwnd));
    };
    switch (message) {
    case WM_KEYDOWN:
        if (wParam == VK_RETURN || wParam == VK_ESCAPE) {
            press();
            return 0;
        }
        break;
    // Beside the windows the press is followed here, because the system's own handling would take
    // the focus: capture on the way down, the pressed look through BM_SETSTATE, and a click only
    // if the mouse is released over the button.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (!aside) break;
        SetCapture(hwnd);
        SendMessageW(hwnd, BM_SETSTATE, TRUE, 0);
        return 0;
    case WM_LBUTTONUP: {
        if (!aside) break;
        if (GetCapture() != hwnd) return 0;
        ReleaseCapture();
        SendMessageW(hwnd, BM_SETSTATE, FALSE, 0);
        RECT r;
        GetClientRect(hwnd, &r);
        // With the capture held, the mouse may be left of or above the button, so the coordinates
        // are signed: a low word of 0xFFFB is -5, which PtInRect rejects, where 65531 would be a
        // wrong position.
        const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        if (PtInRect(&r, at)) press();
        return 0;
    }
    case WM_NCDESTROY: RemoveWindowSubclass(hwnd, okButton, id); break;
    default: break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

// The handles are valid only while `*open` is true.
struct Box {
    HWND hwnd;
    HWND ok;
    std::shared_ptr<bool> open;
};

// The box with its icon, text and OK button, centred on the screen, not shown yet.
Box makeBox(MessageKind kind, const String& caption, const String& text, bool aside) {
    auto report = std::make_unique<Report>();
    const NONCLIENTMETRICSW m = metrics();
    report->font = CreateFontIndirectW(&m.lfMessageFont);
    report->text = fitToScreen(Wide(text), report->font);
    report->icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(kind == MessageKind::Error ? IDI_ERROR : IDI_WARNING));
    report->aside = aside;

    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, report->font);
    RECT textSize{0, 0, 0, 0};
    // Without DT_WORDBREAK only the line breaks put in by fitToScreen count. DT_NOPREFIX measures
    // an '&' as a character, matching SS_NOPREFIX on the label.
    DrawTextW(dc, report->text.c_str(), -1, &textSize, DT_CALCRECT | DT_LEFT | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);

    // The text starts at 12 + 32 + 12 = 56. A single line is given the icon's height of 32, which
    // makes the client area 12 + 32 + 12 + 23 + 12 = 91 high; text 200 wide makes it 268 wide.
    const int textLeft = kMargin + 32 + kMargin;
    const int textHeight = std::max(32, static_cast<int>(textSize.bottom));
    report->textPlace = {textLeft, kMargin, textLeft + textSize.right, kMargin + textHeight};
    const int buttonWidth = 75;
    const int buttonHeight = 23;
    const int clientWidth = std::max(textLeft + static_cast<int>(textSize.right) + kMargin, buttonWidth + 2 * kMargin);
    const int clientHeight = kMargin + textHeight + kMargin + buttonHeight + kMargin;

    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST | (aside ? WS_EX_NOACTIVATE : 0);
    RECT outer{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    HWND hwnd = CreateWindowExW(exStyle, WindowClass(L"QuilbeReport", reportProc, COLOR_BTNFACE), Wide(caption).c_str(),
                                style, std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2),
                                std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2), width, height, nullptr,
                                nullptr, Module(), nullptr);
    if (!hwnd) throw Exception("a message box's window could not be made");
    // The text is a control of its own, so that a screen reader (or any
    // program) reads it as the system's boxes give it; its lines are fitted
    // already, and a few pixels of room keep the control from wrapping them
    // again.
    const RECT& place = report->textPlace;
    HWND label = CreateWindowExW(0, L"STATIC", report->text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                 place.left, place.top, place.right - place.left + 4, place.bottom - place.top, hwnd,
                                 nullptr, Module(), nullptr);
    SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(report->font), FALSE);
    report->ok = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                 (clientWidth - buttonWidth) / 2, clientHeight - kMargin - buttonHeight, buttonWidth,
                                 buttonHeight, hwnd, reinterpret_cast<HMENU>(IDOK), Module(), nullptr);
    SendMessageW(report->ok, WM_SETFONT, reinterpret_cast<WPARAM>(report->font), FALSE);
    SetWindowSubclass(report->ok, okButton, 1, aside);
    // The flag is copied before release() empties `report`. From the next line on the window owns
    // the Report, and WM_NCDESTROY frees it.
    Box box{hwnd, report->ok, report->open};
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(report.release()));
    return box;
}

} // namespace

std::wstring FitText(HDC dc, const std::wstring& text, int width, int maxLines) {
    const auto limit = static_cast<std::size_t>(std::max(1, maxLines));
    std::vector<std::wstring> lines;
    bool cut = false;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = std::min(text.find(L'\n', at), text.size());
        // Text is left after a line break but there is no room for it. An empty last paragraph
        // counts too.
        if (lines.size() == limit) {
            cut = true;
            break;
        }
        // One line more than there is room for is requested, so that an overflow shows. With a
        // limit of 3 and 2 lines taken, up to 2 come back; if both do, there are 4 and the text is
        // cut to 3.
        for (std::wstring& line : wrapParagraph(dc, text.substr(at, end - at), width, limit - lines.size() + 1))
            lines.push_back(std::move(line));
        if (lines.size() > limit) {
            lines.resize(limit);
            cut = true;
            break;
        }
        if (end == text.size()) break;
        at = end + 1;
    }
    if (cut) {
        const std::wstring ellipsis(1, wchar_t{0x2026});
        // The last line is wrapped again in the width less the ellipsis, and its first piece is
        // kept, so the ellipsis may cost it a whole word. There is a last line here because the
        // limit is at least 1.
        lines.back() = wrapParagraph(dc, lines.back(), width - textWidth(dc, ellipsis), 1).front() + ellipsis;
    }
    std::wstring joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? L"\n" : L"") + lines[i];
    return joined;
}

void ShowModalBox(MessageKind kind, const String& caption, const String& text) {
    // The program's other windows take no input while it is shown, and the
    // window that was active is active again afterwards.
    HWND previous = GetActiveWindow();
    // Only windows that are enabled now are collected, so one that was already disabled stays so
    // afterwards. The list is complete before the box is made, which keeps the box itself out of
    // it.
    std::vector<HWND> blocked;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
            if (IsWindowVisible(hwnd) && IsWindowEnabled(hwnd))
                reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&blocked));
    for (HWND hwnd : blocked) EnableWindow(hwnd, FALSE);
    const Box box = makeBox(kind, caption, text, false);
    MessageBeep(kind == MessageKind::Error ? MB_ICONERROR : MB_ICONWARNING);
    ShowWindow(box.hwnd, SW_SHOW);
    SetForegroundWindow(box.hwnd);
    SetFocus(box.ok);
    // reportProc clears the flag when the window goes. It is tested again before each message, so
    // those queued after the closing are left to the caller's loop. MWMO_INPUTAVAILABLE makes the
    // wait return for input that is already in the queue.
    while (*box.open) {
        MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (*box.open && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // A message handled in the loop may have destroyed one of these windows, hence the IsWindow
    // checks.
    for (HWND hwnd : blocked)
        if (IsWindow(hwnd)) EnableWindow(hwnd, TRUE);
    if (IsWindow(previous)) SetActiveWindow(previous);
}

// Returns at once: no window is blocked and no loop runs here, so the box lives on the program's
// own message loop. The returned object shares the flag and needs no window handle to tell whether
// the box is still open.
TReport ShowReportAside(const String& caption, const String& text) {
    const Box box = makeBox(MessageKind::Error, caption, text, true);
    ShowWindow(box.hwnd, SW_SHOWNOACTIVATE);
    return TReport([open = box.open] { return *open; });
}

} // namespace vcl::detail
