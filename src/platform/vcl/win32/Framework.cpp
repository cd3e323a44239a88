// SPDX-License-Identifier: MIT
// The framework on Win32: the common controls, the process's DPI awareness,
// the window classes of ours and the font of every window's layout.
#include "platform/vcl/Framework.h"

#include <map>
#include <mutex>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/Native.h"

namespace vcl {

namespace detail {

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

HINSTANCE Module() {
    return GetModuleHandleW(nullptr);
}

const wchar_t* WindowClass(const wchar_t* name, WNDPROC proc, int background) {
    static std::mutex mutex;
    static std::map<std::wstring, bool> registered;
    const std::lock_guard lock(mutex);
    if (!registered[name]) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = proc;
        wc.hInstance = Module();
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = background < 0 ? nullptr : reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(background + 1));
        wc.lpszClassName = name;
        RegisterClassExW(&wc);
        registered[name] = true;
    }
    return name;
}

namespace {

int screenDpi() {
    static const int dpi = [] {
        HDC dc = GetDC(nullptr);
        const int found = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
        if (dc) ReleaseDC(nullptr, dc);
        return found > 0 ? found : 96;
    }();
    return dpi;
}

} // namespace

int Scale(int layoutPixels) {
    return MulDiv(layoutPixels, screenDpi(), 96);
}

int Unscale(int screenPixels) {
    return MulDiv(screenPixels, 96, screenDpi());
}

HFONT LayoutFont() {
    // "MS Sans Serif" at a character height of 11 pixels; where the system
    // lacks it, its font mapper picks the nearest sans serif.
    static const HFONT font =
        CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"MS Sans Serif");
    return font;
}

Native* NativeOf(HWND hwnd) {
    return hwnd ? static_cast<Native*>(GetPropW(hwnd, L"quilbe.native")) : nullptr;
}

TForm* FormOf(HWND hwnd) {
    if (!hwnd) return nullptr;
    Native* native = NativeOf(GetAncestor(hwnd, GA_ROOT));
    if (!native || native->kind != Kind::Form || !native->control) return nullptr;
    return static_cast<TForm*>(native->control);
}

Native::~Native() {
    if (hwnd) {
        RemovePropW(hwnd, L"quilbe.native");
        DestroyWindow(hwnd);
    }
    if (font) DeleteObject(font);
}

} // namespace detail

struct TFramework::Platform {
    Platform() {
        // The framework scales the layout itself (Scale): the system must not
        // stretch the windows' pictures.
        SetProcessDPIAware();
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
        InitCommonControlsEx(&controls);
    }
};

TFramework::TFramework(int& /*argc*/, char** /*argv*/, const TProgramInfo& /*info*/)
    : platform_(std::make_unique<Platform>()) {}

TFramework::~TFramework() = default;

} // namespace vcl
