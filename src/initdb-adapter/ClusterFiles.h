// What the initdb adapter does on disk: the data directory's state before initdb runs, the
// settings written into the new cluster's postgresql.conf, and the removal of what a failed run
// made.
#pragma once

#include "InitdbSettings.h"

#include <windows.h>

#include <string>
#include <vector>

namespace Tarnu::InitdbAdapter {

enum class DirectoryState {
    Absent,
    Empty,
    // A folder with entries, or a file: never touched.
    Other,
    // A path whose attributes or entries could not be read, for a reason other than that it is
    // not there: what it held is unknown, so it is never touched either.
    Unreadable,
};

struct DirectoryProbe {
    DirectoryState State = DirectoryState::Other;
    DWORD Error = ERROR_SUCCESS;  // why it could not be read, for Unreadable
};

DirectoryProbe ProbeDirectory(const std::wstring& path);

// What the adapter does once the real initdb has ended.
enum class AfterInitdb {
    // End with initdb's exit code, having touched nothing.
    Relay,
    // The run made a new cluster: write the settings into it.
    WriteSettings,
    // A cluster is there and settings were asked for, but whether this run made it is unknown:
    // fail without touching it, rather than end in success without the settings.
    FailUnknownCluster,
};

// Settings go only into a cluster that this run made, from an absent or empty folder: never into
// one that stood there before (-S, a second run), nor where the run made none (--help, -V).
AfterInitdb ChooseAfterInitdb(DirectoryState before, DWORD exitCode, bool settingsAsked, bool holdsCluster);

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
