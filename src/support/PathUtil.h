// Joining a directory and a name, the one rule the engine and the front end share.
#pragma once

#include <string>
#include <string_view>

namespace Tarnu::TarnuDB {

// The directory, then a backslash unless it already ends in a backslash or a slash, then the
// name; an empty directory gives the bare name. A trailing colon is no separator: "C:" and
// "Data" give "C:\Data", never the drive-relative "C:Data".
std::wstring JoinPath(std::wstring_view directory, std::wstring_view name);

}  // namespace Tarnu::TarnuDB
