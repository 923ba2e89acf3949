/*
 * Drives and inspects a running installer's windows for end-to-end tests through plain Win32
 * calls. Window waits enumerate the top-level windows of one process and class, polling every 100
 * ms until a deadline. Control lookups flatten a window's descendants into Control snapshots
 * through Descendants, which every finder, dump and message-box reader builds on. A message box's
 * type is recovered from its visible button IDs plus an icon matched pixel by pixel against stock
 * icons, once WaitUntilPainted reports that the box has drawn. The file also starts and kills the
 * installer process, queries a service, saves screenshots, and offers gtest assertions whose
 * failure text dumps the window tree.
 */
#include "Ui.h"

#include <shlobj.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace E2e {

// SMTO_ABORTIFHUNG and the 2 s limit give an empty string for a hung window instead of blocking
// the test. Longer text is cut to 1023 characters, and n is the count copied, without the
// terminator.
std::wstring WindowText(HWND hwnd) {
    wchar_t buffer[1024];
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, &n))
        return {};
    return std::wstring(buffer, static_cast<size_t>(n));
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256];
    int n = GetClassNameW(hwnd, name, 256);
    // GetClassNameW returns 0 on failure, so a failed call yields an empty string.
    return std::wstring(name, static_cast<size_t>(n > 0 ? n : 0));
}

namespace {
// EnumChildWindows callback whose param must point at a std::vector<Control>. It appends a
// snapshot of each descendant, at any depth, and returns TRUE to keep enumerating.
BOOL CALLBACK CollectChild(HWND hwnd, LPARAM param) {
    auto* out = reinterpret_cast<std::vector<Control>*>(param);
    Control c;
    c.hwnd = hwnd;
    c.className = ClassOf(hwnd);
    c.text = WindowText(hwnd);
    c.visible = IsWindowVisible(hwnd) != FALSE;
    c.enabled = IsWindowEnabled(hwnd) != FALSE;
    GetWindowRect(hwnd, &c.rect);
    out->push_back(c);
    return TRUE;
}

// Matches on the owning process and on an exact, case-sensitive class name.
bool IsTopOf(HWND hwnd, DWORD processId, const wchar_t* className) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    return pid == processId && ClassOf(hwnd) == className;
}

// State carried through EnumWindows' LPARAM into FindTop. found stays null until a window matches.
struct TopSearch {
    DWORD processId;
    const wchar_t* className;
    bool (*ready)(HWND);
    const std::set<HWND>* before;
    HWND found;
};

BOOL CALLBACK FindTop(HWND hwnd, LPARAM param) {
    auto* s = reinterpret_cast<TopSearch*>(param);
    if (IsTopOf(hwnd, s->processId, s->className) && !s->before->count(hwnd) && s->ready(hwnd)) {
        s->found = hwnd;
        // Returning FALSE stops the enumeration, so found is the first match in EnumWindows'
        // order.
        return FALSE;
    }
    return TRUE;
}

struct TopList {
    DWORD processId;
    const wchar_t* className;
    std::set<HWND> found;
};

// Collects every matching window without stopping early.
BOOL CALLBACK ListTop(HWND hwnd, LPARAM param) {
    auto* s = reinterpret_cast<TopList*>(param);
    if (IsTopOf(hwnd, s->processId, s->className)) s->found.insert(hwnd);
    return TRUE;
}

bool IsVisible(HWND hwnd) { return IsWindowVisible(hwnd) != FALSE; }

// The first top-level window of the process and class that is ready and not one of `before`;
// retries until the time is up.
HWND WaitForTop(DWORD processId, const wchar_t* className, bool (*ready)(HWND), DWORD timeoutMs,
                const std::set<HWND>& before = {}) {
    // The search below runs at least once, even with a zero timeout.
    ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        // Rebuilt on each pass, so found starts out null every time.
        TopSearch s{processId, className, ready, &before, nullptr};
        EnumWindows(FindTop, reinterpret_cast<LPARAM>(&s));
        if (s.found) return s.found;
        if (GetTickCount64() >= end) return nullptr;
        Sleep(100);
    }
}
}  // namespace

std::vector<Control> Descendants(HWND root) {
    std::vector<Control> out;
    // EnumChildWindows would walk every top-level window for a null root.
    if (!root) return out;
    EnumChildWindows(root, CollectChild, reinterpret_cast<LPARAM>(&out));
    return out;
}

std::wstring Dump(HWND root) {
    std::wstring text;
    for (const auto& c : Descendants(root)) {
        wchar_t line[1400];
        // The buffer fits a 1023-character text, a 255-character class and the format. A line
        // looks like "Button 'OK' visible (10,20 75x23)", with the position in screen coordinates.
        swprintf(line, 1400, L"%ls '%ls' %ls%ls (%ld,%ld %ldx%ld)\n", c.className.c_str(), c.text.c_str(),
                 c.visible ? L"visible" : L"hidden", c.enabled ? L"" : L" disabled", c.rect.left, c.rect.top,
                 c.rect.right - c.rect.left, c.rect.bottom - c.rect.top);
        text += line;
    }
    return text;
}

HWND WaitForMainWindow(DWORD processId, DWORD timeoutMs) {
    // No before set is passed, so a window that already existed counts too.
    return WaitForTop(processId, L"QuollWindow", IsVisible, timeoutMs);
}

std::set<HWND> MessageBoxesOf(DWORD processId) {
    // Lists every dialog-class window of the process, not only message boxes. Pass the result as
    // before to WaitForMessageBox so that boxes already open are skipped.
    TopList list{processId, L"#32770", {}};
    EnumWindows(ListTop, reinterpret_cast<LPARAM>(&list));
    return list.found;
}

HWND WaitForMessageBox(DWORD processId, DWORD timeoutMs, const std::set<HWND>& before) {
    return WaitForTop(processId, L"#32770", IsShownMessageBox, timeoutMs, before);
}

bool IsShownMessageBox(HWND box) {
    // A box counts only when it is visible, has message text and shows a recognised button set, so
    // a half-built dialog is not returned.
    return IsWindowVisible(box) && !MessageBoxText(box).empty() && MessageBoxButtons(box).has_value();
}

std::wstring MessageBoxText(HWND box) {
    // The message is the static control that is not the icon.
    for (const auto& c : Descendants(box))
        if (c.className == L"Static" && !c.text.empty()) return c.text;
    // Icon statics carry no text, so an empty result means no message was found.
    return {};
}

void DismissMessageBox(HWND box) {
    for (const auto& c : Descendants(box))
        if (c.className == L"Button") {
            // Clicks the first button in enumeration order, which decides the answer on
            // multi-button boxes. The click is posted, so this returns before the box reacts.
            PostMessageW(c.hwnd, BM_CLICK, 0, 0);
            return;
        }
    PostMessageW(box, WM_CLOSE, 0, 0);
}

namespace {

// A 32-bit top-down image of w x h pixels, 0x00RRGGBB each.
struct Pixels {
    // data holds width*height pixels, row by row, and is empty when rendering failed.
    int width = 0, height = 0;
    std::vector<DWORD> data;
};

// Draws into a fresh bitmap filled with the colour (or copies the screen's rectangle when no
// icon is given) and reads the pixels back.
Pixels Render(int width, int height, HICON icon, COLORREF fill, const RECT* screenArea) {
    Pixels out;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the bitmap top-down, so row 0 is the top row, as on screen.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // bits belongs to the bitmap and is only valid until DeleteObject below.
    HBITMAP bitmap = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap && bits) {
        HGDIOBJ old = SelectObject(dc, bitmap);
        if (screenArea) {
            // Reads whatever the screen shows there, including any window that overlaps the area.
            BitBlt(dc, 0, 0, width, height, screen, screenArea->left, screenArea->top, SRCCOPY);
        } else {
            RECT all{0, 0, width, height};
            HBRUSH brush = CreateSolidBrush(fill);
            FillRect(dc, &all, brush);
            DeleteObject(brush);
            // Transparent parts of the icon leave the fill colour showing.
            DrawIconEx(dc, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
        }
        // Makes GDI finish drawing before the CPU reads bits.
        GdiFlush();
        const DWORD* p = static_cast<const DWORD*>(bits);
        out.width = width;
        out.height = height;
        // Example: 32x32 copies 1024 pixels.
        out.data.assign(p, p + static_cast<size_t>(width) * height);
        // The bitmap is deselected before it is deleted, because a bitmap still selected into a DC
        // cannot be deleted.
        SelectObject(dc, old);
        DeleteObject(bitmap);
    }
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return out;
}

// Sums the absolute differences of the three colour bytes and ignores the top byte. Example:
// 0x102030 against 0x0F2234 gives 1+2+4 = 7, which is near.
bool Near(DWORD a, DWORD b) {
    int diff = 0;
    for (int shift = 0; shift < 24; shift += 8)
        diff += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
    return diff <= 24;
}

// True when the screen shows this icon: every pixel that the icon covers whatever lies below
// it (the same over black and over white) matches, but for a few.
bool ShowsIcon(const Pixels& shown, HICON icon) {
    // A pixel that comes out the same over both backgrounds is opaque icon. Pixels that differ are
    // transparent or blended and are ignored.
    Pixels overBlack = Render(shown.width, shown.height, icon, RGB(0, 0, 0), nullptr);
    Pixels overWhite = Render(shown.width, shown.height, icon, RGB(255, 255, 255), nullptr);
    // The sizes differ when either render failed.
    if (overBlack.data.size() != shown.data.size() || overWhite.data.size() != shown.data.size()) return false;
    size_t opaque = 0, wrong = 0;
    for (size_t i = 0; i < shown.data.size(); ++i) {
        if (!Near(overBlack.data[i], overWhite.data[i])) continue;
        ++opaque;
        if (!Near(overBlack.data[i], shown.data[i])) ++wrong;
    }
    // Allows up to 2% wrong: with 1000 opaque pixels, 20 wrong passes and 21 fails. Requiring
    // opaque > 0 keeps a blank render from ever matching.
    return opaque > 0 && wrong * 50 <= opaque;
}

}  // namespace

std::optional<UINT> MessageBoxButtons(HWND box) {
    std::vector<int> ids;
    for (const auto& c : Descendants(box))
        if (c.visible && _wcsicmp(c.className.c_str(), L"Button") == 0) ids.push_back(GetDlgCtrlID(c.hwnd));
    // Sorting makes the compare independent of layout, and each table entry is already in
    // ascending ID order. Example: Yes, No and Cancel have IDs 6, 7 and 2, which sort to 2, 6, 7
    // and match MB_YESNOCANCEL.
    std::sort(ids.begin(), ids.end());
    const struct {
        UINT type;
        std::vector<int> ids;
    } kinds[] = {
        {MB_OK, {IDOK}},
        {MB_OKCANCEL, {IDOK, IDCANCEL}},
        {MB_ABORTRETRYIGNORE, {IDABORT, IDRETRY, IDIGNORE}},
        {MB_YESNOCANCEL, {IDCANCEL, IDYES, IDNO}},
        {MB_YESNO, {IDYES, IDNO}},
        {MB_RETRYCANCEL, {IDCANCEL, IDRETRY}},
    };
    for (const auto& kind : kinds)
        if (kind.ids == ids) return kind.type;
    return std::nullopt;
}

namespace {

// The icon part of the type; 0 when the box shows no icon.
std::optional<UINT> IconType(HWND box) {
    // If several visible icon statics exist, the last one wins.
    std::optional<Control> iconControl;
    for (const auto& c : Descendants(box))
        if (c.visible && _wcsicmp(c.className.c_str(), L"Static") == 0 &&
            (GetWindowLongW(c.hwnd, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            iconControl = c;
    // 0 ORs into the button type as "no icon".
    if (!iconControl) return 0u;
    const RECT& r = iconControl->rect;
    // Reads the icon control's screen rectangle, so the box must have painted.
    Pixels shown = Render(r.right - r.left, r.bottom - r.top, nullptr, 0, &r);
    // Empty when the render failed or the rectangle has no area.
    if (shown.data.empty()) return std::nullopt;
    const struct {
        UINT type;
        const wchar_t* icon;
    } icons[] = {
        {MB_ICONERROR, IDI_ERROR},
        {MB_ICONWARNING, IDI_WARNING},
        {MB_ICONINFORMATION, IDI_INFORMATION},
        {MB_ICONQUESTION, IDI_QUESTION},
    };
    for (const auto& candidate : icons)
        if (ShowsIcon(shown, LoadIconW(nullptr, candidate.icon))) return candidate.type;
    // A visible icon that matches none of the stock icons.
    return std::nullopt;
}

}  // namespace

// On timeout, returns the last reading, which may be nullopt or differ from expected. The caller
// has to compare.
std::optional<UINT> MessageBoxType(HWND box, UINT expected, DWORD timeoutMs) {
    // The icon is read from the screen: only once the box has painted is it there, and a late
    // paint may still change what the screen shows, so it is read again until it matches.
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    std::optional<UINT> shown;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        // With a zero timeout this returns nullopt without reading.
        if (now >= end) return shown;
        // Passes only the remaining time, so the paint wait cannot overrun the overall deadline.
        if (WaitUntilPainted(box, static_cast<DWORD>(end - now))) {
            std::optional<UINT> buttons = MessageBoxButtons(box);
            std::optional<UINT> icon = IconType(box);
            // Example: Yes/No (0x4) with the question icon (0x20) gives 0x24. A failed part makes
            // the whole reading nullopt.
            shown = buttons && icon ? std::optional<UINT>(*buttons | *icon) : std::nullopt;
            if (shown == expected) return shown;
        }
        Sleep(100);
    }
}

std::wstring LookupFailure(HWND root, const std::wstring& className, const std::wstring& text) {
    // Appends the Dump, so a failing test prints every descendant of root.
    return L"no visible " + className + L" '" + text + L"' in window " +
           std::to_wstring(reinterpret_cast<std::uintptr_t>(root)) + L":\n" + Dump(root);
}

namespace {
// Two calls: the first measures the UTF-8 length, the second fills the string. A failed conversion
// yields an empty string.
std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}
}  // namespace

// Returns an AssertionResult for use in ASSERT_TRUE. out must be non-null and is written only on
// success.
testing::AssertionResult Found(HWND root, const std::wstring& className, const std::wstring& text, Control* out) {
    std::optional<Control> control = FindVisible(root, className, text);
    if (!control) return testing::AssertionFailure() << Utf8(LookupFailure(root, className, text));
    *out = *control;
    return testing::AssertionSuccess();
}

// The failure message shows "(any text)" in place of a wanted text.
testing::AssertionResult FoundFirst(HWND root, const std::wstring& className, Control* out) {
    std::optional<Control> control = FindFirst(root, className);
    if (!control) return testing::AssertionFailure() << Utf8(LookupFailure(root, className, L"(any text)"));
    *out = *control;
    return testing::AssertionSuccess();
}

std::optional<Control> FindVisible(HWND root, const std::wstring& className, const std::wstring& text) {
    for (const auto& c : Descendants(root))
        if (c.visible && _wcsicmp(c.className.c_str(), className.c_str()) == 0 && c.text == text) return c;
    return std::nullopt;
}

std::optional<Control> FindFirst(HWND root, const std::wstring& className, bool visibleOnly) {
    for (const auto& c : Descendants(root))
        if ((!visibleOnly || c.visible) && _wcsicmp(c.className.c_str(), className.c_str()) == 0) return c;
    return std::nullopt;
}

bool WaitForText(HWND root, const std::wstring& className, const std::wstring& text, DWORD timeoutMs) {
    ULONGLONG end = GetTickCount64() + timeoutMs;
    // Checks at least once, even with a zero timeout.
    do {
        if (FindVisible(root, className, text)) return true;
        Sleep(100);
    } while (GetTickCount64() < end);
    return false;
}

void SetText(HWND control, const std::wstring& text) {
    // SendMessageW blocks until the control's thread handles it, so the text is set on return,
    // unlike Click.
    SendMessageW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Posted, so the test is not blocked if the click opens a modal dialog. The click takes effect
// later.
void Click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }

bool WaitUntilPainted(HWND window, DWORD timeoutMs) {
    auto pending = [window] {
        // A nonzero result means the window has an invalid region still waiting for WM_PAINT.
        if (GetUpdateRect(window, nullptr, FALSE)) return true;
        for (const auto& c : Descendants(window))
            if (c.visible && GetUpdateRect(c.hwnd, nullptr, FALSE)) return true;
        return false;
    };
    // A message sent to the window returns once its thread has taken it from its loop: the
    // second one only after that thread went back to waiting, which is when Wine puts what it
    // drew on the screen.
    auto roundTrip = [window] {
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored) != 0;
    };
    ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        // pending is checked both before and after the round trips, so a paint queued in between
        // forces another pass. Each round trip gives up after 5 s on a hung window.
        if (!pending() && roundTrip() && roundTrip() && !pending()) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(50);
    }
}

bool SaveScreenshot(HWND hwnd, const std::wstring& path) {
    RECT r;
    if (!GetWindowRect(hwnd, &r)) return false;
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // A positive height gives bottom-up rows, the order a BMP file stores, so bits can be written
    // out directly.
    bi.bmiHeader.biHeight = h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    // Rows are padded to 4 bytes. Example: a width of 101 gives 303 bytes, so the stride is 304.
    DWORD stride = ((w * 3 + 3) / 4) * 4;
    DWORD imageSize = stride * h;
    BITMAPFILEHEADER fh{};
    // The BMP file signature.
    fh.bfType = 0x4D42;
    // A 24-bit image has no palette, so the pixels follow the two headers directly.
    fh.bfOffBits = sizeof(fh) + sizeof(BITMAPINFOHEADER);
    fh.bfSize = fh.bfOffBits + imageSize;
    bool ok = false;
    // CREATE_ALWAYS overwrites any existing file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // Short-circuits at the first write that fails.
        ok = WriteFile(file, &fh, sizeof(fh), &written, nullptr) &&
             WriteFile(file, &bi.bmiHeader, sizeof(BITMAPINFOHEADER), &written, nullptr) &&
             WriteFile(file, bits, imageSize, &written, nullptr);
        CloseHandle(file);
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return ok;
}

std::wstring SelfDir() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    // Keeps the trailing backslash so callers can append a file name. A path with no backslash
    // gives npos+1 = 0, an empty result.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring KnownFolder(const GUID& id) {
    PWSTR raw = nullptr;
    std::wstring out;
    // raw is freed whether or not the call succeeded. An empty string means the lookup failed.
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = raw;
    CoTaskMemFree(raw);
    return out;
}

// A fixed location under Program Files.
std::wstring InstallDir() { return KnownFolder(FOLDERID_ProgramFiles) + L"\\TarnuDB"; }

// exists stays false when the service manager or the service cannot be opened, and the other
// fields keep their defaults.
ServiceState QueryService() {
    ServiceState out;
    Tarnu::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return out;
    Tarnu::UniqueScHandle svc(OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!svc) return out;
    out.exists = true;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(svc.get(), &status)) out.state = status.dwCurrentState;
    // A single call with 8 KB. A larger config makes the call fail, and binaryPath and account
    // stay empty.
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        // Null strings become empty strings.
        out.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
        out.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    }
    return out;
}

std::wstring VisibleMessage(HWND window) {
    // Two passes give "This application" messages priority over "Cannot install" ones, whatever
    // their order on screen.
    for (const auto& c : Descendants(window))
        if (c.visible && c.className == L"Static" && c.text.rfind(L"This application", 0) == 0) return c.text;
    for (const auto& c : Descendants(window))
        if (c.visible && c.className == L"Static" && c.text.rfind(L"Cannot install", 0) == 0) return c.text;
    return {};
}

// Starts the installer from the test executable's directory and waits up to 60 s for its main
// window. window_ stays unset if none appears.
InstallerProcess::InstallerProcess(const std::vector<std::wstring>& extraEnvironment) {
    std::wstring exe = SelfDir() + L"TarnuDBInstaller.exe";
    std::wstring commandLine = L"\"" + exe + L"\"";
    // Set in our own environment for the start only; the child inherits it.
    std::vector<std::wstring> names;
    for (const std::wstring& variable : extraEnvironment) {
        const size_t eq = variable.find(L'=');
        // Entries with no '=' or with an empty name are skipped.
        if (eq == 0 || eq == std::wstring::npos) continue;
        names.push_back(variable.substr(0, eq));
        SetEnvironmentVariableW(names.back().c_str(), variable.substr(eq + 1).c_str());
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    started_ =
        CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
    // The variables are deleted afterwards, not restored to any earlier value.
    for (const std::wstring& name : names) SetEnvironmentVariableW(name.c_str(), nullptr);
    if (started_) {
        process_.reset(pi.hProcess);
        // Only the process handle is kept, and the thread handle is not needed.
        CloseHandle(pi.hThread);
        id_ = pi.dwProcessId;
        window_ = WaitForMainWindow(id_, 60000);
    }
}

InstallerProcess::~InstallerProcess() {
    // A zero wait that times out means the process is still running. Only then is it killed with
    // exit code 99 and given up to 5 s to end.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.get(), 99);
        WaitForSingleObject(process_.get(), 5000);
    }
}

std::optional<DWORD> InstallerProcess::WaitForExit(DWORD timeoutMs) {
    // nullopt on timeout or on a failed wait.
    if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

// Fails unless every test written above the current one in the same file and suite has already
// run. A filtered or shuffled run therefore cannot start partway into a chain of dependent tests.
testing::AssertionResult RunsAfterTheTestsAboveIt() {
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    const testing::TestInfo* current = unit.current_test_info();
    const testing::TestSuite* suite = unit.current_test_suite();
    if (current == nullptr || suite == nullptr) return testing::AssertionFailure() << "called outside a test";
    for (int i = 0; i < suite->total_test_count(); ++i) {
        const testing::TestInfo* above = suite->GetTestInfo(i);
        // Only tests earlier in the same file count.
        if (above == current || above->line() >= current->line() || std::strcmp(above->file(), current->file()) != 0)
            continue;
        // A test that has run has its start time.
        if (above->should_run() && above->result()->start_timestamp() != 0) continue;
        return testing::AssertionFailure()
               << suite->name() << "." << current->name() << " runs on the machine that " << suite->name() << "."
               << above->name() << " leaves, and that test has not run before it: the tests of " << suite->name()
               << " build on each other, so the suite runs whole and in its written order (no --gtest_filter "
                  "that selects a part of it, no --gtest_shuffle)";
    }
    return testing::AssertionSuccess();
}

}  // namespace E2e
