// Thin pass-through to Win32; see NativeMethods.h for the conversions it adds.
#include "window-toolkit/NativeMethods.h"

#include <shellapi.h>

#include <cstring>

namespace Quollkit {

HWND NativeMethods::CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style,
                                    int x, int y, int width, int height, HWND parent, HMENU menu,
                                    HINSTANCE instance, void* param) noexcept {
    // Returns null on failure; param reaches the new window's WM_NCCREATE and WM_CREATE in their
    // CREATESTRUCT, and QuollWindow passes null there, so its procedure finds no link during
    // creation.
    return ::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance,
                             param);
}

ATOM NativeMethods::RegisterClassExW(const WNDCLASSEXW* windowClass) noexcept {
    return ::RegisterClassExW(windowClass);
}

LRESULT NativeMethods::DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

bool NativeMethods::SetWindowTextW(HWND hwnd, const wchar_t* text) noexcept {
    return ::SetWindowTextW(hwnd, text) != 0;
}

// Copies at most capacity - 1 characters plus a NUL: "Next" into a capacity of 3 gives "Ne" and
// returns 2; it returns 0 both for empty text and on failure.
int NativeMethods::GetWindowTextW(HWND hwnd, wchar_t* buffer, int capacity) noexcept {
    return ::GetWindowTextW(hwnd, buffer, capacity);
}

// The length can exceed the real text, never fall short of it, so a buffer of length + 1 is always
// enough for GetWindowTextW.
int NativeMethods::GetWindowTextLengthW(HWND hwnd) noexcept { return ::GetWindowTextLengthW(hwnd); }

bool NativeMethods::GetWindowRect(HWND hwnd, RECT* rect) noexcept {
    *rect = RECT{};
    return ::GetWindowRect(hwnd, rect) != 0;
}

LONG_PTR NativeMethods::GetWindowLongPtrW(HWND hwnd, int index) noexcept { return ::GetWindowLongPtrW(hwnd, index); }

// Returns the previous value, so a 0 result cannot tell a failure from an old value of 0 without
// the last-error value, which this layer leaves alone.
LONG_PTR NativeMethods::SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) noexcept {
    return ::SetWindowLongPtrW(hwnd, index, value);
}

LRESULT NativeMethods::SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return ::SendMessageW(hwnd, message, wParam, lParam);
}

HDC NativeMethods::BeginPaint(HWND hwnd, PAINTSTRUCT* paint) noexcept {
    std::memset(paint, 0, sizeof(*paint));
    // Every non-null HDC must be followed by EndPaint with this same PAINTSTRUCT, or the update
    // region stays invalid and WM_PAINT keeps coming.
    return ::BeginPaint(hwnd, paint);
}

bool NativeMethods::EndPaint(HWND hwnd, const PAINTSTRUCT* paint) noexcept { return ::EndPaint(hwnd, paint) != 0; }

HCURSOR NativeMethods::LoadCursorW(HINSTANCE instance, ULONG_PTR cursorName) noexcept {
    // cursorName is an integer resource ID carried as a pointer; with a null instance, as
    // QuollWindow calls it, the ID names a system cursor.
    return ::LoadCursorW(instance, reinterpret_cast<const wchar_t*>(cursorName));
}

bool NativeMethods::GetClientRect(HWND hwnd, RECT* rect) noexcept {
    *rect = RECT{};
    return ::GetClientRect(hwnd, rect) != 0;
}

int NativeMethods::MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) noexcept {
    return ::MessageBoxW(owner, text, caption, type);
}

HWND NativeMethods::SetFocus(HWND hwnd) noexcept { return ::SetFocus(hwnd); }

int NativeMethods::ShowWindow(HWND hwnd, int command) noexcept { return ::ShowWindow(hwnd, command); }

// Returns -1 on error and 0 on WM_QUIT, which is why ShowDialog's loop stops at any result of 0 or
// less.
int NativeMethods::GetMessageW(MSG* msg, HWND hwnd, UINT lowest, UINT highest) noexcept {
    return ::GetMessageW(msg, hwnd, lowest, highest);
}

int NativeMethods::TranslateMessage(const MSG* msg) noexcept { return ::TranslateMessage(msg); }

LRESULT NativeMethods::DispatchMessageW(const MSG* msg) noexcept { return ::DispatchMessageW(msg); }

int NativeMethods::SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) noexcept {
    return ::SetWindowPos(hwnd, insertAfter, x, y, cx, cy, flags);
}

int NativeMethods::PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    return ::PostMessageW(hwnd, message, wParam, lParam);
}

int NativeMethods::FillRect(HDC dc, const RECT* rect, HBRUSH brush) noexcept { return ::FillRect(dc, rect, brush); }

// Nonzero means the message was already processed for the dialog, so the caller must not translate
// or dispatch it again.
int NativeMethods::IsDialogMessageW(HWND dialog, MSG* msg) noexcept { return ::IsDialogMessageW(dialog, msg); }

int NativeMethods::SystemParametersInfoW(UINT action, UINT param, void* result, UINT updateFlags) noexcept {
    return ::SystemParametersInfoW(action, param, result, updateFlags);
}

// The result reports whether the window was disabled before the call, not whether the call worked.
int NativeMethods::EnableWindow(HWND hwnd, bool enable) noexcept { return ::EnableWindow(hwnd, enable ? 1 : 0); }

int NativeMethods::IsWindowEnabled(HWND hwnd) noexcept { return ::IsWindowEnabled(hwnd); }

int NativeMethods::DestroyWindow(HWND hwnd) noexcept { return ::DestroyWindow(hwnd); }

// On success the low word of the result holds the horizontal offset and the high word the vertical
// offset, so 0 is also a valid result.
int NativeMethods::MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) noexcept {
    return ::MapWindowPoints(from, to, points, count);
}

HMODULE NativeMethods::GetModuleHandleW(const wchar_t* moduleName) noexcept { return ::GetModuleHandleW(moduleName); }

// A truncated path returns capacity itself, which is why SetIconFromExecutable treats a length of
// capacity or more as failure.
DWORD NativeMethods::GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD capacity) noexcept {
    return ::GetModuleFileNameW(module, buffer, capacity);
}

void NativeMethods::OutputDebugStringW(const wchar_t* text) noexcept { ::OutputDebugStringW(text); }

int NativeMethods::GetLocaleInfoEx(const wchar_t* localeName, LCTYPE type, wchar_t* buffer, int capacity) noexcept {
    return ::GetLocaleInfoEx(localeName, type, buffer, capacity);
}

HGDIOBJ NativeMethods::GetStockObject(int index) noexcept { return ::GetStockObject(index); }

COLORREF NativeMethods::SetTextColor(HDC dc, COLORREF color) noexcept { return ::SetTextColor(dc, color); }

HFONT NativeMethods::CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                 DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outputPrecision,
                                 DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                                 const wchar_t* faceName) noexcept {
    return ::CreateFontW(height, width, escapement, orientation, weight, italic, underline, strikeOut, charSet,
                         outputPrecision, clipPrecision, quality, pitchAndFamily, faceName);
}

// The caller owns every font from CreateFontW and releases it here; stock objects such as
// BackgroundBrush's white brush are not owned.
int NativeMethods::DeleteObject(HGDIOBJ object) noexcept { return ::DeleteObject(object); }

int NativeMethods::InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) noexcept {
    return ::InitCommonControlsEx(init);
}

// path is not const because the shell may write a path back into it, so the buffer must have room
// beyond the text passed in.
HICON NativeMethods::ExtractAssociatedIconW(HINSTANCE instance, wchar_t* path, WORD* iconIndex) noexcept {
    return ::ExtractAssociatedIconW(instance, path, iconIndex);
}

}  // namespace Quollkit
