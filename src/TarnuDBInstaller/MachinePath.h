// The text of the machine-wide Path and the one entry the installer adds to it, in memory only.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace Tarnu::TarnuDB::Installer {

// Resolves one Path entry as the system does: ExpandEnvironmentStringsW in the engine for a
// REG_EXPAND_SZ Path, the entry unchanged for a plain REG_SZ one.
using PathEntryExpander = std::function<std::wstring(const std::wstring&)>;

// True when one ";"-separated entry of the stored Path text, expanded, names the directory:
// compared ordinally without regard to letter case or to trailing backslashes.
bool PathContainsEntry(const std::wstring& storedPath, const std::wstring& directory, const PathEntryExpander& expand);

// The new Path text with the directory appended after one ";" (none added when the text already
// ends with one), or none when the directory is already on the Path. The stored text is kept as
// it is, its environment references unexpanded.
std::optional<std::wstring> AppendPathEntry(const std::wstring& storedPath, const std::wstring& directory,
                                            const PathEntryExpander& expand);

}  // namespace Tarnu::TarnuDB::Installer
