#include "AclEdit.h"

#include "async/errors.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace Tarnu::TarnuDB::Installer {

namespace {

using Entry = std::vector<BYTE>;

constexpr BYTE kInheritanceBits = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE;
// Header (4 bytes) and access mask (4 bytes) come before the SID in the basic entry types.
constexpr size_t kSidOffset = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
// S-1-1-0, Everyone: what a descriptor without a DACL grants.
constexpr BYTE kEveryoneSid[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

BYTE Type(const Entry& e) { return e[0]; }
BYTE Flags(const Entry& e) { return e[1]; }
bool IsInherited(const Entry& e) { return (Flags(e) & INHERITED_ACE) != 0; }

ACCESS_MASK Mask(const Entry& e) {
    ACCESS_MASK m;
    std::memcpy(&m, e.data() + sizeof(ACE_HEADER), sizeof m);
    return m;
}

void SetMask(Entry& e, ACCESS_MASK m) { std::memcpy(e.data() + sizeof(ACE_HEADER), &m, sizeof m); }

size_t SidLength(const BYTE* sid, size_t room) {
    if (room < 8) return 0;
    size_t length = 8 + 4 * static_cast<size_t>(sid[1]);
    return length <= room ? length : 0;
}

// True for a plain allow entry (not object, callback or compound) naming exactly this SID.
bool IsAllowFor(const Entry& e, const BYTE* sid, size_t sidLength) {
    if (Type(e) != ACCESS_ALLOWED_ACE_TYPE || e.size() < kSidOffset) return false;
    size_t length = SidLength(e.data() + kSidOffset, e.size() - kSidOffset);
    return length == sidLength && std::memcmp(e.data() + kSidOffset, sid, sidLength) == 0;
}

Entry MakeAllowEntry(const BYTE* sid, size_t sidLength, ACCESS_MASK mask, BYTE flags) {
    Entry e(kSidOffset + sidLength);
    ACE_HEADER h{ACCESS_ALLOWED_ACE_TYPE, flags, static_cast<WORD>(e.size())};
    std::memcpy(e.data(), &h, sizeof h);
    SetMask(e, mask);
    std::memcpy(e.data() + kSidOffset, sid, sidLength);
    return e;
}

std::vector<Entry> ParseEntries(const ACL* acl) {
    ACL header;
    std::memcpy(&header, acl, sizeof header);
    if (header.AclSize < sizeof(ACL) || header.AclRevision < ACL_REVISION || header.AclRevision > ACL_REVISION_DS)
        throw InvalidDataError(L"The access list is malformed.");
    const BYTE* base = reinterpret_cast<const BYTE*>(acl);
    std::vector<Entry> entries;
    entries.reserve(header.AceCount);
    size_t offset = sizeof(ACL);
    for (WORD i = 0; i < header.AceCount; ++i) {
        if (offset + sizeof(ACE_HEADER) > header.AclSize) throw InvalidDataError(L"The access list is malformed.");
        ACE_HEADER h;
        std::memcpy(&h, base + offset, sizeof h);
        if (h.AceSize < sizeof(ACE_HEADER) || offset + h.AceSize > header.AclSize)
            throw InvalidDataError(L"The access list is malformed.");
        entries.emplace_back(base + offset, base + offset + h.AceSize);
        offset += h.AceSize;
    }
    return entries;
}

// 0 explicit deny, 1 explicit allow, 2 inherited; -1 for an explicit entry of another kind,
// whose place in the order is unknown.
int Rank(const Entry& e) {
    if (IsInherited(e)) return 2;
    switch (Type(e)) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return 0;
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        return 1;
    default:
        return -1;
    }
}

void CheckCanonical(const std::vector<Entry>& entries) {
    int previous = 0;
    for (const Entry& e : entries) {
        int rank = Rank(e);
        if (rank < 0 || rank < previous)
            throw InvalidOperationError(
                L"The access list is not in canonical order (explicit deny entries, then explicit allow entries, "
                L"then inherited entries); it was left unchanged.");
        previous = rank;
    }
}

// Where an entry with these inheritance flags applies: bit 0 the directory itself, 1 its
// subfolders, 2 its files, 3 folders further down, 4 files further down.
unsigned Reach(BYTE flags) {
    bool ci = flags & CONTAINER_INHERIT_ACE, oi = flags & OBJECT_INHERIT_ACE;
    bool np = flags & NO_PROPAGATE_INHERIT_ACE, io = flags & INHERIT_ONLY_ACE;
    unsigned reach = 0;
    if (!io) reach |= 1u;
    if (ci) reach |= 2u;
    if (oi) reach |= 4u;
    if (ci && !np) reach |= 8u;
    if (oi && !np) reach |= 16u;
    return reach;
}

// One set of flags that reaches exactly where both reach together, when there is one.
std::optional<BYTE> MergeInheritance(BYTE a, BYTE b) {
    unsigned wanted = Reach(a) | Reach(b);
    for (BYTE f = 0; f <= kInheritanceBits; ++f) {
        bool inherits = f & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
        if (!inherits && (f & (NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE))) continue;  // meaningless bits
        if (Reach(f) == wanted) return f;
    }
    return std::nullopt;
}

void AddRule(std::vector<Entry>& entries, const BYTE* sid, size_t sidLength, const AccessRule& rule) {
    auto candidate = [&](const Entry& e) { return !IsInherited(e) && IsAllowFor(e, sid, sidLength); };
    // An entry with the same inheritance takes the rule's rights.
    for (Entry& e : entries) {
        if (candidate(e) && (Flags(e) & kInheritanceBits) == rule.Flags) {
            SetMask(e, Mask(e) | rule.Rights);
            return;
        }
    }
    // An entry with the same rights takes the rule's reach, when one entry can express both.
    for (Entry& e : entries) {
        if (!candidate(e) || Mask(e) != rule.Rights) continue;
        if (auto merged = MergeInheritance(Flags(e) & kInheritanceBits, rule.Flags)) {
            e[1] = static_cast<BYTE>((Flags(e) & ~kInheritanceBits) | *merged);
            return;
        }
    }
    // A new explicit allow entry goes after the explicit ones, before the inherited ones.
    auto at = std::find_if(entries.begin(), entries.end(), IsInherited);
    entries.insert(at, MakeAllowEntry(sid, sidLength, rule.Rights, rule.Flags));
}

void RemoveRule(std::vector<Entry>& entries, const BYTE* sid, size_t sidLength, const AccessRule& rule) {
    unsigned ruleReach = Reach(rule.Flags);
    for (auto it = entries.begin(); it != entries.end();) {
        Entry& e = *it;
        // Only entries that lie wholly within the rule's reach lose its rights: an entry reaching
        // further would need splitting to keep its rights out there.
        if (!IsInherited(e) && IsAllowFor(e, sid, sidLength) && (Reach(Flags(e) & kInheritanceBits) & ~ruleReach) == 0) {
            ACCESS_MASK left = Mask(e) & ~rule.Rights;
            if (left == 0) {
                it = entries.erase(it);
                continue;
            }
            SetMask(e, left);
        }
        ++it;
    }
}

}  // namespace

AclBuffer AclBuffer::Copy(const ACL* acl) {
    AclBuffer buffer;
    if (acl == nullptr) return buffer;
    size_t size = acl->AclSize;
    if (size < sizeof(ACL)) throw InvalidDataError(L"The access list is malformed.");
    buffer.words_.assign((size + 3) / 4, 0);
    std::memcpy(buffer.words_.data(), acl, size);
    return buffer;
}

AclBuffer AclBuffer::Build(BYTE revision, const std::vector<std::vector<BYTE>>& entries) {
    size_t total = sizeof(ACL);
    for (const auto& e : entries) total += e.size();
    total = (total + 3) & ~size_t{3};
    if (total > 0xFFFC) throw InvalidOperationError(L"The access list would exceed its largest size.");
    AclBuffer buffer;
    buffer.words_.assign(total / 4, 0);
    ACL header{revision, 0, static_cast<WORD>(total), static_cast<WORD>(entries.size()), 0};
    BYTE* out = reinterpret_cast<BYTE*>(buffer.words_.data());
    std::memcpy(out, &header, sizeof header);
    size_t offset = sizeof(ACL);
    for (const auto& e : entries) {
        std::memcpy(out + offset, e.data(), e.size());
        offset += e.size();
    }
    return buffer;
}

DaclEditResult EditDacl(const ACL* dacl, SECURITY_DESCRIPTOR_CONTROL control, const AccessRule& rule,
                        AclChange change) {
    if (rule.Sid == nullptr) throw ArgumentNullError(L"rule");
    if ((rule.Flags & ~kInheritanceBits) != 0 || rule.Rights == 0)
        throw ArgumentError(L"rule", L"The rule needs rights and only inheritance and propagation flags.");
    const BYTE* sid = static_cast<const BYTE*>(rule.Sid);
    size_t sidLength = SidLength(sid, SECURITY_MAX_SID_SIZE);
    if (sidLength == 0 || sid[0] != SID_REVISION) throw ArgumentError(L"rule", L"The rule's SID is not valid.");

    DaclEditResult result;
    // Whether the directory inherits from its parent stays as it was.
    result.Information = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                                      : UNPROTECTED_DACL_SECURITY_INFORMATION);
    std::vector<Entry> entries;
    BYTE revision = ACL_REVISION;
    if (dacl == nullptr) {
        // No DACL grants everyone everything; taking a rule away leaves it so, and adding one
        // must not take the others' access: it starts from Everyone's full control.
        if (change == AclChange::Remove) return result;
        entries.push_back(MakeAllowEntry(kEveryoneSid, sizeof kEveryoneSid, kFullControlRights, kInheritToAll));
    } else {
        entries = ParseEntries(dacl);
        revision = dacl->AclRevision;
    }
    CheckCanonical(entries);
    if (change == AclChange::Add)
        AddRule(entries, sid, sidLength, rule);
    else
        RemoveRule(entries, sid, sidLength, rule);
    result.Acl = AclBuffer::Build(revision, entries);
    return result;
}

}  // namespace Tarnu::TarnuDB::Installer
