// What the initdb adapter does on disk: the data directory's state before initdb runs, the
// settings written into the new cluster's postgresql.conf, and the removal of what a failed run
// made.
#pragma once

#include "InitdbSettings.h"

#include <string>
#include <vector>

namespace Tarnu::InitdbAdapter {

enum class DirectoryState {
    Absent,
    Empty,
    // A folder with entries, a file, or a path that cannot be read: never touched.
    Other,
};

DirectoryState ProbeDirectory(const std::wstring& path);

// The folder holds PG_VERSION, the file initdb writes first into a cluster it makes.
bool HoldsCluster(const std::wstring& dataDirectory);

// Applies the settings to the file as one replacement: the new text goes into a new file beside
// it ("<name>.new", which must not exist), is flushed, and is moved over the file in one step.
// A move refused because another program holds either file open is tried again for about 10 s.
// On a failure the file stays as it was and the new file is gone.
void WriteSettingsFile(const std::wstring& path, const std::vector<Setting>& settings);

// Removes everything in the folder, and the folder itself when removeFolder is set. A link or
// junction inside goes itself, never what it points to. Goes on past what it cannot remove,
// then throws the first failure.
void RemoveTree(const std::wstring& folder, bool removeFolder);

}  // namespace Tarnu::InitdbAdapter
