// The text rules install detection applies to what it reads. Pure functions, no platform state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tarnu::TarnuDB::Detection {

// White space as the Unicode white-space property has it (CR, LF, tab, NBSP, ...).
bool IsUnicodeWhiteSpace(wchar_t c) noexcept;

// PG_VERSION: trimmed text, optional sign, digits, within the signed 32-bit range.
std::optional<std::int32_t> ParseDatabaseVersion(std::wstring_view text);

// Directory part of an uninstall string taken as a plain path (quotes kept); none for an
// empty or blank text or a bare root, "" for a text without any separator.
std::optional<std::wstring> DirectoryPart(std::wstring_view path);

// The install directory from the first word of the service's command line: the word without
// its "\postgres\bin\pg_ctl.exe" suffix (case ignored); none when it lacks the suffix.
std::optional<std::wstring> InstallPathFromProgram(std::wstring_view firstWord);

// UTF-8 file content to text; a byte-order mark at the start selects the encoding and is
// dropped (UTF-8, UTF-16 LE/BE, UTF-32 LE/BE).
std::wstring DecodeText(std::string_view bytes);

}  // namespace Tarnu::TarnuDB::Detection
