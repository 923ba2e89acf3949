// The toolkit's one holder of platform calls: every Win32 function that the toolkit and the
// installer's window code use, one static operation each, named after the function and taking
// its parameters in the same order. The layer is thin: it passes its arguments through and
// hands back the result, adding only these conversions:
//   - a null text reaches Win32 as a null pointer; texts are never copied;
//   - GetWindowRect, GetClientRect and BeginPaint zero their structure before the call, so a
//     failed call leaves every field zero;
//   - SetWindowTextW, GetWindowRect, GetClientRect and EndPaint turn the BOOL into a bool (any
//     nonzero value is true); a bool argument goes to Win32 as exactly 1 or 0.
// No operation reads, saves or clears the thread's last-error value. The functions are bound
// at link time through the import tables of user32, gdi32, comctl32, shell32 and kernel32, so
// comctl32.dll is loaded before the program's first window, and PostMessageW is safe from any
// thread from its first call.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <cstdint>

namespace Quollkit {

class NativeMethods {
public:
    NativeMethods() = delete;

    // user32: windows and classes
    static HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                void* param) noexcept;
    static ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) noexcept;
    static LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    static bool SetWindowTextW(HWND hwnd, const wchar_t* text) noexcept;
    static int GetWindowTextW(HWND hwnd, wchar_t* buffer, int capacity) noexcept;
    static int GetWindowTextLengthW(HWND hwnd) noexcept;
    static bool GetWindowRect(HWND hwnd, RECT* rect) noexcept;
    static LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) noexcept;
    static LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) noexcept;
    static LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    static HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) noexcept;
    static bool EndPaint(HWND hwnd, const PAINTSTRUCT* paint) noexcept;
    static HCURSOR LoadCursorW(HINSTANCE instance, ULONG_PTR cursorName) noexcept;
    static bool GetClientRect(HWND hwnd, RECT* rect) noexcept;
    static int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) noexcept;
    static HWND SetFocus(HWND hwnd) noexcept;
    static int ShowWindow(HWND hwnd, int command) noexcept;
    static int GetMessageW(MSG* msg, HWND hwnd, UINT lowest, UINT highest) noexcept;
    static int TranslateMessage(const MSG* msg) noexcept;
    static LRESULT DispatchMessageW(const MSG* msg) noexcept;
    static int SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) noexcept;
    static int PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    static int FillRect(HDC dc, const RECT* rect, HBRUSH brush) noexcept;
    static int IsDialogMessageW(HWND dialog, MSG* msg) noexcept;
    static int SystemParametersInfoW(UINT action, UINT param, void* result, UINT updateFlags) noexcept;
    static int EnableWindow(HWND hwnd, bool enable) noexcept;
    static int IsWindowEnabled(HWND hwnd) noexcept;
    static int DestroyWindow(HWND hwnd) noexcept;
    // Maps points from one window's coordinates to another's (null = the screen).
    static int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) noexcept;

    // kernel32
    static HMODULE GetModuleHandleW(const wchar_t* moduleName) noexcept;
    static DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD capacity) noexcept;
    static void OutputDebugStringW(const wchar_t* text) noexcept;
    static int GetLocaleInfoEx(const wchar_t* localeName, LCTYPE type, wchar_t* buffer, int capacity) noexcept;

    // gdi32
    static HGDIOBJ GetStockObject(int index) noexcept;
    static COLORREF SetTextColor(HDC dc, COLORREF color) noexcept;
    static HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                             DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outputPrecision,
                             DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily,
                             const wchar_t* faceName) noexcept;
    static int DeleteObject(HGDIOBJ object) noexcept;

    // comctl32
    static int InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) noexcept;

    // shell32
    static HICON ExtractAssociatedIconW(HINSTANCE instance, wchar_t* path, WORD* iconIndex) noexcept;
};

}  // namespace Quollkit
