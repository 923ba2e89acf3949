// File-system helpers shared by the engine's steps.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace Tarnu::TarnuDB::Installer {

// The user's temporary folder, ending with a backslash: GetTempPath2W where the system has it,
// else GetTempPathW. Throws Win32Error.
std::wstring TempFolder();

// The full path of a file or directory (GetFullPathNameW). Throws Win32Error.
std::wstring GetFullPath(const std::wstring& path);

// Creates the directory with every missing parent; an existing directory is no failure. The path
// may use forward slashes or be relative to the drive's root. Throws Win32Error naming the
// directory that could not be created.
void CreateDirectoryTree(const std::wstring& path);

// A name or path as a message or log line shows it: each control character (U+0000 to U+001F,
// U+007F to U+009F) and the line and paragraph separators (U+2028, U+2029) written as "U+" and
// four hexadecimal digits, so that the line stays whole (a NUL ends it for whoever reads it as a
// C string, a line break splits it). The file-system calls still take the text as it is.
std::wstring EscapeControlCharacters(std::wstring_view text);

// Throws Win32Error for a file or directory that could not be made: the system's text for the
// code, followed by the path in parentheses.
[[noreturn]] void ThrowPathError(DWORD error, const std::wstring& path);

}  // namespace Tarnu::TarnuDB::Installer
