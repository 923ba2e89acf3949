/*
 * Joins a directory and a name with one backslash, adding none after an existing separator.
 */
#include "support/PathUtil.h"

namespace Tarnu::TarnuDB {

std::wstring JoinPath(std::wstring_view directory, std::wstring_view name) {
    std::wstring path(directory);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += name;
    return path;
}

}  // namespace Tarnu::TarnuDB
