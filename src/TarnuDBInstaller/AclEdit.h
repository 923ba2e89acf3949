// The edit of a directory's access list (DACL) for one allow rule, done in memory only: no
// platform object is read or written here, so every case can be checked on lists built in memory.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

// Full control of files and folders (FILE_ALL_ACCESS, SYNCHRONIZE included).
inline constexpr ACCESS_MASK kFullControlRights = 0x1F01FF;
// The directory, its subfolders and its files; no propagation limits.
inline constexpr BYTE kInheritToAll = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE;

// An access list held in DWORD-aligned memory, or the null list (no DACL at all).
class AclBuffer {
public:
    AclBuffer() = default;  // the null list
    // Copies a list read from a descriptor; null gives the null list.
    static AclBuffer Copy(const ACL* acl);
    // A list of the given revision holding these entries (each a whole ACE, header first).
    static AclBuffer Build(BYTE revision, const std::vector<std::vector<BYTE>>& entries);

    bool IsNull() const noexcept { return words_.empty(); }
    // Null for the null list.
    ACL* Get() noexcept { return IsNull() ? nullptr : reinterpret_cast<ACL*>(words_.data()); }
    const ACL* Get() const noexcept { return IsNull() ? nullptr : reinterpret_cast<const ACL*>(words_.data()); }

private:
    std::vector<std::uint32_t> words_;
};

// One allow rule for one account: the account's SID, its rights and its inheritance and
// propagation flags (only OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, NO_PROPAGATE_INHERIT_ACE,
// INHERIT_ONLY_ACE). The SID is not copied; it must outlive the call.
struct AccessRule {
    PSID Sid = nullptr;
    ACCESS_MASK Rights = kFullControlRights;
    BYTE Flags = kInheritToAll;
};

enum class AclChange {
    Add,     // grant the rule, absorbed into an equal explicit entry where one can take it
    Remove,  // take the rule's rights out of the account's explicit allow entries
};

// What to write back: the list, and DACL_SECURITY_INFORMATION with the protection that the
// descriptor had (PROTECTED_ or UNPROTECTED_DACL_SECURITY_INFORMATION).
struct DaclEditResult {
    AclBuffer Acl;
    SECURITY_INFORMATION Information = 0;
};

// Applies one rule to a list read from a descriptor (dacl null: the descriptor has no DACL;
// control: the descriptor's control bits). Explicit deny entries, then explicit allow entries,
// then inherited entries is the only order accepted: any other order raises
// InvalidOperationError and nothing is changed. A malformed list raises InvalidDataError.
DaclEditResult EditDacl(const ACL* dacl, SECURITY_DESCRIPTOR_CONTROL control, const AccessRule& rule,
                        AclChange change);

}  // namespace Tarnu::TarnuDB::Installer
