// Reading and writing a directory's access list, and the SIDs that the access rules name.
#pragma once

#include "EngineFiles.h"
#include "AclEdit.h"

#include "async/handles.h"

#include <windows.h>

#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

// A directory's descriptor with owner, group and DACL, as GetNamedSecurityInfoW gives it.
struct DirectorySecurity {
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> Descriptor;
    PACL Dacl = nullptr;  // inside Descriptor; null when the descriptor has no DACL
    SECURITY_DESCRIPTOR_CONTROL Control = 0;
};

// Reads owner, group and DACL (explicit and inherited entries) of the directory.
DirectorySecurity ReadDirectorySecurity(const std::wstring& fullPath);
// Writes only the DACL back, with the protection the edit carries; no owner, group or SACL.
void WriteDirectoryDacl(const std::wstring& fullPath, const DaclEditResult& edit);

// The SID of an account name, looked up by the local security authority.
std::vector<BYTE> LookupAccountSid(const std::wstring& accountName);
// S-1-1-0, the well-known group Everyone.
std::vector<BYTE> EveryoneSid();

}  // namespace Tarnu::TarnuDB::Installer
