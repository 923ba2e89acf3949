/*
 * Decides whether a directory is already on a stored Path value and, if not, returns the Path with
 * it appended. Entries are split at semicolons, passed through the caller's expander, stripped of
 * trailing backslashes and compared with the directory ordinally, ignoring case.
 */
#include "MachinePath.h"

#include <windows.h>

namespace Tarnu::TarnuDB::Installer {

namespace {

std::wstring WithoutTrailingBackslashes(std::wstring text) {
    while (!text.empty() && text.back() == L'\\') text.pop_back();
    return text;
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CompareStringOrdinal with TRUE compares code units one by one, folding case without regard
    // to locale.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

bool PathContainsEntry(const std::wstring& storedPath, const std::wstring& directory, const PathEntryExpander& expand) {
    std::wstring wanted = WithoutTrailingBackslashes(directory);
    size_t start = 0;
    // The bound is inclusive so the text after the last semicolon is read too: "A;B" yields "A"
    // then "B", and a trailing semicolon yields one empty entry, which is skipped below.
    while (start <= storedPath.size()) {
        size_t end = storedPath.find(L';', start);
        if (end == std::wstring::npos) end = storedPath.size();
        std::wstring entry = storedPath.substr(start, end - start);
        // Empty entries name nothing; an entry is compared as the system resolves it.
        if (!entry.empty() && !wanted.empty() && EqualIgnoringCase(WithoutTrailingBackslashes(expand(entry)), wanted))
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::wstring> AppendPathEntry(const std::wstring& storedPath, const std::wstring& directory,
                                            const PathEntryExpander& expand) {
    // An empty directory is on every Path: there is nothing to add.
    if (WithoutTrailingBackslashes(directory).empty()) return std::nullopt;
    if (PathContainsEntry(storedPath, directory, expand)) return std::nullopt;
    std::wstring text = storedPath;
    // The directory is appended as given, trailing backslashes included: "C:\x" with "D:\T\"
    // becomes "C:\x;D:\T\", while "C:\x;" gets no second semicolon.
    if (text.empty() || text.back() != L';') text += L';';
    text += directory;
    return text;
}

}  // namespace Tarnu::TarnuDB::Installer
