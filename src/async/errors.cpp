/*
 * Converts text between UTF-8 and UTF-16, builds the messages the failure types carry, and turns a
 * chain of nested failures into one readable text. Each Error keeps its wide message and a UTF-8
 * copy for what(). DescribeException walks the chain through std::rethrow_if_nested, giving one
 * "Kind: message" line per level. The Throw helpers turn each platform failure report into a
 * Win32Error.
 */
#include "errors.h"
#include "handles.h"

#include <cstdio>

namespace Tarnu {

std::wstring Utf8ToWide(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures, with a null buffer and size 0; the second fills a string of
    // exactly that many units.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void AppendCodePoint(std::wstring& text, std::uint32_t codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        text += L'\xFFFD';
    } else if (codePoint >= 0x10000) {
        // Example: U+1F600 becomes 0xF600 here, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
        // 0xDE00.
        codePoint -= 0x10000;
        text += static_cast<wchar_t>(0xD800 + (codePoint >> 10));
        text += static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
    } else {
        text += static_cast<wchar_t>(codePoint);
    }
}

// narrow_ is built from message_, which is valid only because message_ is declared first and so is
// initialised first.
Error::Error(std::wstring message) : message_(std::move(message)), narrow_(WideToUtf8(message_)) {}

std::wstring Win32Error::SystemMessage(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // The owner frees the system's buffer with LocalFree on every path; when the call failed,
    // buffer stays null and nothing is freed.
    UniqueLocalMemory<wchar_t*> owner(buffer);
    std::wstring_view text;
    if (n != 0 && buffer != nullptr) text = std::wstring_view(buffer, n);
    return SystemMessageFrom(code, text);
}

std::wstring Win32Error::SystemMessageFrom(DWORD code, std::wstring_view systemText) {
    while (!systemText.empty() && systemText.back() <= L' ') systemText.remove_suffix(1);
    if (!systemText.empty()) return std::wstring(systemText);
    wchar_t hex[32];
    swprintf(hex, 32, L"Unknown error (0x%lx)", static_cast<unsigned long>(code));
    return hex;
}

Win32Error::Win32Error(DWORD code) : Error(SystemMessage(code)), code_(code) {}
Win32Error::Win32Error(DWORD code, std::wstring message) : Error(std::move(message)), code_(code) {}

ArgumentError::ArgumentError(std::wstring paramName, std::wstring message)
    : Error(std::move(message) + L" (Parameter '" + paramName + L"')"), paramName_(std::move(paramName)) {}

ArgumentNullError::ArgumentNullError(std::wstring paramName)
    : ArgumentError(std::move(paramName), L"Value cannot be null.") {}

namespace {

std::wstring DescribeOne(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        std::wstring text = std::wstring(err->Kind()) + L": " + err->Message();
        if (auto* w = dynamic_cast<const Win32Error*>(&e)) {
            wchar_t code[32];
            swprintf(code, 32, L" (0x%08lx)", static_cast<unsigned long>(w->Code()));
            text += code;
        }
        return text;
    }
    return L"std::exception: " + Utf8ToWide(e.what());
}

void DescribeInto(const std::exception& e, std::wstring& out) {
    // The separator goes only before the second and later entries, so the outermost failure starts
    // the text.
    if (!out.empty()) out += L"\r\n ---> ";
    out += DescribeOne(e);
    try {
        // This throws the inner failure only when e also derives from std::nested_exception with a
        // stored failure; otherwise the chain ends here.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        DescribeInto(inner, out);
    } catch (...) {
        out += L"\r\n ---> unknown failure";
    }
}

}  // namespace

std::wstring DescribeException(const std::exception& error) {
    std::wstring out;
    DescribeInto(error, out);
    return out;
}

std::wstring DescribeException(std::exception_ptr error) {
    // A null pointer gives "no failure", and anything not derived from std::exception gives
    // "unknown failure".
    if (!error) return L"no failure";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return DescribeException(e);
    } catch (...) {
        return L"unknown failure";
    }
}

void ThrowLastError() { throw Win32Error(GetLastError()); }

void ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) {
        // An HRESULT wrapping a Win32 code is unwrapped to that code, e.g. 0x80070005 becomes 5;
        // any other failing HRESULT is kept whole as the code.
        DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
        throw Win32Error(code);
    }
}

}  // namespace Tarnu
