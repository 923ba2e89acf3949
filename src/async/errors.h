// Failure types shared by the engine and the toolkit. Every failure carries a wide message
// (what the log's "ERROR: " line shows) and names its kind.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace Tarnu {

// UTF-16 <-> UTF-8. Invalid input becomes U+FFFD rather than failing.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
// Appends one code point as UTF-16: a surrogate pair above U+FFFF, U+FFFD for a surrogate or a
// value past U+10FFFF.
void AppendCodePoint(std::wstring& text, std::uint32_t codePoint);

class Error : public std::exception {
public:
    explicit Error(std::wstring message);
    const std::wstring& Message() const noexcept { return message_; }
    // Short name of the failure kind, shown before the message in a description.
    virtual const wchar_t* Kind() const noexcept { return L"Error"; }
    const char* what() const noexcept override { return narrow_.c_str(); }

private:
    std::wstring message_;
    std::string narrow_;
};

class Win32Error : public Error {
public:
    // Message is the system's text for the code.
    explicit Win32Error(DWORD code);
    Win32Error(DWORD code, std::wstring message);
    DWORD Code() const noexcept { return code_; }
    const wchar_t* Kind() const noexcept override { return L"Win32Error"; }
    // The system's text for the code (FormatMessageW, language 0), shaped by SystemMessageFrom.
    static std::wstring SystemMessage(DWORD code);
    // The text without every trailing character at or below U+0020 (the closing line break and
    // any blank before it), or "Unknown error (0x…)" in lower-case hexadecimal when the system
    // gave no text or nothing is left.
    static std::wstring SystemMessageFrom(DWORD code, std::wstring_view systemText);

private:
    DWORD code_;
};

class ArgumentError : public Error {
public:
    ArgumentError(std::wstring paramName, std::wstring message);
    const std::wstring& ParamName() const noexcept { return paramName_; }
    const wchar_t* Kind() const noexcept override { return L"ArgumentError"; }

private:
    std::wstring paramName_;
};

class ArgumentNullError : public ArgumentError {
public:
    explicit ArgumentNullError(std::wstring paramName);
    const wchar_t* Kind() const noexcept override { return L"ArgumentNullError"; }
};

#define TARNU_SIMPLE_ERROR(Name, DefaultMessage)                                  \
    class Name : public Error {                                                   \
    public:                                                                       \
        Name() : Error(DefaultMessage) {}                                         \
        explicit Name(std::wstring message) : Error(std::move(message)) {}        \
        const wchar_t* Kind() const noexcept override { return L## #Name; }       \
    };

TARNU_SIMPLE_ERROR(ObjectDisposedError, L"Cannot access a disposed object.")
TARNU_SIMPLE_ERROR(EndOfStreamError, L"Unable to read beyond the end of the stream.")
TARNU_SIMPLE_ERROR(InvalidDataError, L"The data is invalid.")
TARNU_SIMPLE_ERROR(FormatError, L"The input is not in a correct format.")
TARNU_SIMPLE_ERROR(TimeoutError, L"The operation has timed out.")
TARNU_SIMPLE_ERROR(OperationCanceledError, L"The operation was canceled.")
TARNU_SIMPLE_ERROR(InvalidOperationError, L"Operation is not valid due to the current state of the object.")
TARNU_SIMPLE_ERROR(IoError, L"I/O error occurred.")
TARNU_SIMPLE_ERROR(BrokenPromiseError, L"The completion source was destroyed before it completed the operation.")

#undef TARNU_SIMPLE_ERROR

// "Kind: message", followed by one line per nested failure (std::throw_with_nested).
std::wstring DescribeException(std::exception_ptr error);
std::wstring DescribeException(const std::exception& error);

// Error checks, one per way the platform reports failure. Each reads the code at once.
[[noreturn]] void ThrowLastError();
inline void ThrowIfFalse(BOOL ok) { if (!ok) ThrowLastError(); }
inline void ThrowIfWin32(LSTATUS status) { if (status != ERROR_SUCCESS) throw Win32Error(static_cast<DWORD>(status)); }
void ThrowIfFailed(HRESULT hr);

}  // namespace Tarnu
