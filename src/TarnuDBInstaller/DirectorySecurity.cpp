/*
 * Reads a directory's security descriptor into a DirectorySecurity whose Dacl points inside the
 * descriptor that Descriptor owns, so that list is usable only while that owner lives. Its Control
 * bits tell EditDacl whether the DACL is protected. WriteDirectoryDacl then writes the edited list
 * back by path. LookupAccountSid and EveryoneSid return SIDs as byte vectors that outlive the
 * edit, ready to serve as an AccessRule's Sid.
 */
#include "DirectorySecurity.h"

#include "async/errors.h"

#include <aclapi.h>
#include <ntsecapi.h>

namespace Tarnu::TarnuDB::Installer {

DirectorySecurity ReadDirectorySecurity(const std::wstring& fullPath) {
    DirectorySecurity security;
    PSID owner = nullptr;
    PSID group = nullptr;
    ThrowIfWin32(static_cast<LSTATUS>(GetNamedSecurityInfoW(
        fullPath.c_str(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, &group,
        &security.Dacl, nullptr, security.Descriptor.put())));
    DWORD revision = 0;
    // The revision is discarded; the control bits carry SE_DACL_PROTECTED, which EditDacl needs to
    // keep the protection as it was.
    ThrowIfFalse(GetSecurityDescriptorControl(security.Descriptor.get(), &security.Control, &revision));
    return security;
}

void WriteDirectoryDacl(const std::wstring& fullPath, const DaclEditResult& edit) {
    // The call takes a non-const path and list but changes neither.
    std::wstring path = fullPath;
    // Owner, group and SACL are passed as null and left alone, since Information names only the
    // DACL; a null list here writes a descriptor without a DACL.
    ThrowIfWin32(static_cast<LSTATUS>(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, edit.Information, nullptr,
                                                            nullptr, const_cast<ACL*>(edit.Acl.Get()), nullptr)));
}

std::vector<BYTE> LookupAccountSid(const std::wstring& accountName) {
    // Length is a USHORT byte count: 0x7FFF characters take 0xFFFE bytes, the largest even count
    // that fits.
    if (accountName.size() > 0x7FFF) throw ArgumentError(L"accountName", L"The account name is too long.");
    LSA_OBJECT_ATTRIBUTES attributes{};
    UniqueLsaHandle policy;
    NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, policy.put());
    if (status != 0) throw Win32Error(LsaNtStatusToWinError(status));

    std::wstring name = accountName;
    LSA_UNICODE_STRING lsaName;
    lsaName.Buffer = name.data();
    lsaName.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    lsaName.MaximumLength = lsaName.Length;
    PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
    PLSA_TRANSLATED_SID2 sids = nullptr;
    status = LsaLookupNames2(policy.get(), 0, 1, &lsaName, &domains, &sids);
    // The buffers may come back on failure too.
    UniqueLsaMemory<LSA_REFERENCED_DOMAIN_LIST> domainsOwner(domains);
    UniqueLsaMemory<LSA_TRANSLATED_SID2> sidsOwner(sids);
    if (status < 0) throw Win32Error(LsaNtStatusToWinError(status));
    // A name the authority could not map yields no usable SID and is reported as
    // ERROR_NONE_MAPPED.
    if (sids == nullptr || sids[0].Sid == nullptr || sids[0].Use == SidTypeInvalid || sids[0].Use == SidTypeUnknown)
        throw Win32Error(ERROR_NONE_MAPPED);
    std::vector<BYTE> sid(GetLengthSid(sids[0].Sid));
    ThrowIfFalse(CopySid(static_cast<DWORD>(sid.size()), sid.data(), sids[0].Sid));
    return sid;
}

std::vector<BYTE> EveryoneSid() {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    ThrowIfFalse(CreateWellKnownSid(WinWorldSid, nullptr, sid.data(), &size));
    sid.resize(size);
    return sid;
}

}  // namespace Tarnu::TarnuDB::Installer
