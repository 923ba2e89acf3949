// The access-list edit on lists built in memory (Wine stores no file DACL, so this is where the
// edit's rules are checked). Lists are written and read as SDDL: "D:P" is a protected list,
// "ID" marks an inherited entry, FA is full control (0x1F01FF), NS is Network Service; WD is
// Everyone in the account field and WRITE_DAC in the rights field.
#include "TarnuDBInstaller/AclEdit.h"

#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;

namespace {

// The parsed descriptor is kept together with its list because dacl points into descriptor's
// memory. A ParsedDescriptor must therefore outlive every use of dacl.
struct ParsedDescriptor {
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
};

// Turns SDDL text into a descriptor and pulls out its list and its control bits. A null dacl means
// the descriptor has no list, which is what the "D:NO_ACCESS_CONTROL" rows hand to EditDacl. A
// conversion failure throws Win32Error with the last error code.
ParsedDescriptor Parse(const std::wstring& sddl) {
    ParsedDescriptor parsed;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, parsed.descriptor.put(),
                                                              nullptr))
        throw Win32Error(GetLastError());
    BOOL present = FALSE, defaulted = FALSE;
    ThrowIfFalse(GetSecurityDescriptorDacl(parsed.descriptor.get(), &present, &parsed.dacl, &defaulted));
    // Wine parses NO_ACCESS_CONTROL as an empty list; the platform means no DACL at all.
    if (!present || sddl == L"D:NO_ACCESS_CONTROL") parsed.dacl = nullptr;
    // revision is read only because GetSecurityDescriptorControl demands the out parameter. The
    // control bits carry SE_DACL_PROTECTED for a "D:P" list, and that is how protection reaches
    // EditDacl.
    DWORD revision = 0;
    ThrowIfFalse(GetSecurityDescriptorControl(parsed.descriptor.get(), &parsed.control, &revision));
    return parsed;
}

// The edit's result as SDDL, protected when the write would protect it.
std::wstring Render(DaclEditResult& result) {
    // Wine renders no DACL as an empty one; the two mean opposite things.
    if (result.Acl.IsNull()) return L"D:NO_ACCESS_CONTROL";
    // An absolute descriptor on the stack is enough here, since it only points at result.Acl,
    // which stays alive until the text has been made.
    SECURITY_DESCRIPTOR descriptor;
    ThrowIfFalse(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ThrowIfFalse(SetSecurityDescriptorDacl(&descriptor, TRUE, result.Acl.Get(), FALSE));
    // Only PROTECTED_DACL_SECURITY_INFORMATION sets the P flag. A result carrying UNPROTECTED
    // therefore renders as plain "D:", the way the expected strings are written.
    if (result.Information & PROTECTED_DACL_SECURITY_INFORMATION)
        ThrowIfFalse(SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
    UniqueLocalMemory<wchar_t*> text;
    // Only DACL_SECURITY_INFORMATION is asked for, so owner and group stay out of the text and
    // every rendering starts with "D:".
    ThrowIfFalse(ConvertSecurityDescriptorToStringSecurityDescriptorW(&descriptor, SDDL_REVISION_1,
                                                                      DACL_SECURITY_INFORMATION, text.put(), nullptr));
    // The text is copied into a std::wstring before its LocalFree-owning holder goes out of scope.
    return text.get();
}

// Converts a SID string into plain bytes owned by the vector. AccessRule keeps a raw pointer into
// these bytes, so the vector must live as long as the rule is used.
std::vector<BYTE> Sid(const wchar_t* text) {
    UniqueLocalMemory<PSID> sid;
    ThrowIfFalse(ConvertStringSidToSidW(text, sid.put()));
    std::vector<BYTE> bytes(GetLengthSid(sid.get()));
    ThrowIfFalse(CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), sid.get()));
    return bytes;
}

// Each edit uses a full-control rule inherited by files and folders, so only the account and the
// direction vary between rows. The parsed list and the SID bytes are locals that stay alive
// through the EditDacl call.
DaclEditResult Edit(const std::wstring& sddl, const wchar_t* sid, AclChange change) {
    ParsedDescriptor parsed = Parse(sddl);
    std::vector<BYTE> sidBytes = Sid(sid);
    AccessRule rule{sidBytes.data(), kFullControlRights, kInheritToAll};
    return EditDacl(parsed.dacl, parsed.control, rule, change);
}

// The string forms of the accounts that NS and WD stand for. Network Service is the account added
// as the service account, and Everyone is the account both added and removed as the temporary
// rule.
constexpr const wchar_t* kNetworkService = L"S-1-5-20";
constexpr const wchar_t* kEveryone = L"S-1-1-0";

// One table row holds the list before the edit and the exact SDDL expected afterwards. name
// becomes the gtest case name, so it may hold only letters, digits and underscores.
struct EditCase {
    const char* name;
    AclChange change;
    const wchar_t* sid;
    const wchar_t* before;
    const wchar_t* after;
};

// Add: the service account's rule (and Everyone's, the temporary rule). Remove: Everyone's rule.
const EditCase kEditCases[] = {
    {"AddToEmptyList", AclChange::Add, kNetworkService, L"D:", L"D:(A;OICI;FA;;;NS)"},
    {"AddAfterOtherAccounts", AclChange::Add, kNetworkService, L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
     L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;NS)"},
    {"EqualExplicitEntryLeftAsItWas", AclChange::Add, kNetworkService, L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)",
     L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)"},
    {"InheritedEqualEntryGetsExplicitOneBeforeIt", AclChange::Add, kNetworkService,
     L"D:(A;OICI;FA;;;SY)(A;OICIID;FA;;;NS)(A;OICIID;0x1200a9;;;BU)",
     L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)(A;OICIID;FA;;;NS)(A;OICIID;0x1200a9;;;BU)"},
    {"DenyEntriesStayFirst", AclChange::Add, kNetworkService,
     L"D:(D;OICI;FA;;;BG)(D;;WD;;;NS)(A;OICI;FA;;;SY)(A;OICIID;0x1200a9;;;BU)",
     L"D:(D;OICI;FA;;;BG)(D;;WD;;;NS)(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)(A;OICIID;0x1200a9;;;BU)"},
    {"FewerRightsSameInheritanceAbsorbed", AclChange::Add, kNetworkService, L"D:(A;OICI;0x1200a9;;;NS)(A;OICI;FA;;;SY)",
     L"D:(A;OICI;FA;;;NS)(A;OICI;FA;;;SY)"},
    {"MoreRightsSameInheritanceKept", AclChange::Add, kNetworkService, L"D:(A;OICI;0x101f01ff;;;NS)",
     L"D:(A;OICI;0x101f01ff;;;NS)"},
    {"SameRightsFolderOnlyWidened", AclChange::Add, kNetworkService, L"D:(A;;FA;;;NS)", L"D:(A;OICI;FA;;;NS)"},
    {"SameRightsInheritOnlyWidened", AclChange::Add, kNetworkService, L"D:(A;CIIO;FA;;;NS)", L"D:(A;OICI;FA;;;NS)"},
    {"SameRightsNoPropagateWidened", AclChange::Add, kNetworkService, L"D:(A;OICINP;FA;;;NS)", L"D:(A;OICI;FA;;;NS)"},
    {"OtherRightsAndInheritanceGetNewEntry", AclChange::Add, kNetworkService, L"D:(A;;0x1200a9;;;NS)",
     L"D:(A;;0x1200a9;;;NS)(A;OICI;FA;;;NS)"},
    {"ProtectedListStaysProtected", AclChange::Add, kNetworkService, L"D:P(A;OICI;FA;;;SY)",
     L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)"},
    {"NoDaclKeepsEveryonesAccess", AclChange::Add, kNetworkService, L"D:NO_ACCESS_CONTROL",
     L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;NS)"},
    // The list Wine reports for a new directory: Everyone's read entry takes the temporary rule.
    {"TemporaryRuleAbsorbedByEveryoneRead", AclChange::Add, kEveryone,
     L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)"},

    {"RemoveTemporaryEntry", AclChange::Remove, kEveryone, L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)(A;OICIID;FA;;;BA)",
     L"D:(A;OICI;FA;;;SY)(A;OICIID;FA;;;BA)"},
    {"RemoveOnlyExplicitEveryone", AclChange::Remove, kEveryone, L"D:(A;OICI;FA;;;WD)(A;OICIID;FA;;;WD)",
     L"D:(A;OICIID;FA;;;WD)"},
    {"RemoveAbsentRuleLeavesList", AclChange::Remove, kEveryone, L"D:(A;OICI;FA;;;SY)(A;OICIID;0x1200a9;;;WD)",
     L"D:(A;OICI;FA;;;SY)(A;OICIID;0x1200a9;;;WD)"},
    {"RemoveKeepsRightsBeyondTheRule", AclChange::Remove, kEveryone, L"D:(A;OICI;0x101f01ff;;;WD)",
     L"D:(A;OICI;GA;;;WD)"},
    {"RemoveFolderOnlyEntryWithinRuleReach", AclChange::Remove, kEveryone, L"D:(A;;FA;;;WD)(A;OICI;FA;;;SY)",
     L"D:(A;OICI;FA;;;SY)"},
    {"RemoveLeavesDenyEntries", AclChange::Remove, kEveryone, L"D:(D;OICI;WD;;;WD)(A;OICI;FA;;;WD)",
     L"D:(D;OICI;WD;;;WD)"},
    {"RemoveLeavesOtherAccounts", AclChange::Remove, kEveryone, L"D:(A;OICI;FA;;;NS)(A;OICI;FA;;;WD)",
     L"D:(A;OICI;FA;;;NS)"},
    {"RemoveKeepsProtection", AclChange::Remove, kEveryone, L"D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)",
     L"D:P(A;OICI;FA;;;SY)"},
    {"RemoveFromNoDaclLeavesNoDacl", AclChange::Remove, kEveryone, L"D:NO_ACCESS_CONTROL", L"D:NO_ACCESS_CONTROL"},
};

class AclEditTable : public testing::TestWithParam<EditCase> {};

// Each row checks the rendered text and that a non-null result is a well-formed ACL. It also
// checks that DACL_SECURITY_INFORMATION is in the write flags even when the list comes out
// unchanged, as in EqualExplicitEntryLeftAsItWas or RemoveAbsentRuleLeavesList.
TEST_P(AclEditTable, EditsAsTheRulesSay) {
    const EditCase& c = GetParam();
    DaclEditResult result = Edit(c.before, c.sid, c.change);
    EXPECT_EQ(Render(result), c.after);
    // A null Acl is the no-DACL result of RemoveFromNoDaclLeavesNoDacl, which IsValidAcl cannot be
    // given.
    if (!result.Acl.IsNull()) {
        EXPECT_TRUE(IsValidAcl(result.Acl.Get()));
    }
    EXPECT_TRUE(result.Information & DACL_SECURITY_INFORMATION);
}

// The lambda names each instance after its row, for example
// Cases/AclEditTable.EditsAsTheRulesSay/AddToEmptyList.
INSTANTIATE_TEST_SUITE_P(Cases, AclEditTable, testing::ValuesIn(kEditCases),
                         [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// The write flags carry the protection state read from the control bits. An unprotected list gets
// UNPROTECTED_DACL_SECURITY_INFORMATION and a "D:P" list gets PROTECTED_DACL_SECURITY_INFORMATION,
// for a removal as well as an addition, so the write keeps the list's protection as it was.
TEST(AclEdit, ProtectionIsWrittenBackAsItWas) {
    DaclEditResult unprotected = Edit(L"D:(A;OICI;FA;;;SY)", kNetworkService, AclChange::Add);
    EXPECT_EQ(unprotected.Information, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION);
    DaclEditResult protectedList = Edit(L"D:P(A;OICI;FA;;;SY)", kNetworkService, AclChange::Add);
    EXPECT_EQ(protectedList.Information, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
    DaclEditResult removed = Edit(L"D:P(A;OICI;FA;;;WD)", kEveryone, AclChange::Remove);
    EXPECT_EQ(removed.Information, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
}

// Each of the three lists breaks canonical order in one way, and each is tried with both an Add
// and a Remove. The edit must throw InvalidOperationError whose message contains "not in canonical
// order". An exception of another type escapes the catch and fails the test.
TEST(AclEdit, NonCanonicalListIsRefused) {
    const wchar_t* lists[] = {
        L"D:(A;OICI;FA;;;SY)(D;OICI;FA;;;BG)",        // allow before deny
        L"D:(A;OICIID;FA;;;SY)(A;OICI;FA;;;BA)",      // inherited before explicit
        L"D:(D;OICIID;FA;;;BG)(D;OICI;FA;;;BG)",      // inherited deny before explicit deny
    };
    for (const wchar_t* list : lists) {
        // The loop pairs each change with the account it is used for, as in the table.
        // SCOPED_TRACE labels any failure with the list and the direction.
        for (auto [sid, change] : {std::pair{kNetworkService, AclChange::Add}, std::pair{kEveryone, AclChange::Remove}}) {
            SCOPED_TRACE(testing::Message() << WideToUtf8(list) << " " << (change == AclChange::Add ? "add" : "remove"));
            try {
                Edit(list, sid, change);
                ADD_FAILURE() << "a non-canonical list was edited";
            } catch (const InvalidOperationError& e) {
                EXPECT_NE(e.Message().find(L"not in canonical order"), std::wstring::npos) << WideToUtf8(e.Message());
            }
        }
    }
}

// Inherited entries are not held to deny-before-allow among themselves. Here an inherited allow
// comes before an inherited deny, yet the edit succeeds and puts the new explicit entry at the
// front, ahead of the inherited ones.
TEST(AclEdit, InheritedEntriesMayComeInAnyOrderAmongThemselves) {
    DaclEditResult result = Edit(L"D:(A;OICIID;FA;;;SY)(D;OICIID;FA;;;BG)", kNetworkService, AclChange::Add);
    EXPECT_EQ(Render(result), L"D:(A;OICI;FA;;;NS)(A;OICIID;FA;;;SY)(D;OICIID;FA;;;BG)");
}

// Feeding the first result back in makes no change. The second Add finds the equal explicit NS
// entry placed by the first, so the rendered text comes out identical.
TEST(AclEdit, AddingTwiceLeavesOneExplicitEntry) {
    const std::wstring start = L"D:(A;OICI;FA;;;SY)(A;OICIID;FA;;;BA)";
    DaclEditResult once = Edit(start, kNetworkService, AclChange::Add);
    std::wstring first = Render(once);
    DaclEditResult twice = Edit(first, kNetworkService, AclChange::Add);
    EXPECT_EQ(Render(twice), first);
    EXPECT_EQ(first, L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)(A;OICIID;FA;;;BA)");
}

// The temporary Everyone entry lands after the last explicit allow and before the inherited BU
// entry. Removing it takes out just that entry and gives back the starting text character for
// character.
TEST(AclEdit, TemporaryRuleAddedThenRemovedRestoresTheList) {
    const std::wstring start = L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)(A;OICIID;0x1200a9;;;BU)";
    DaclEditResult added = Edit(start, kEveryone, AclChange::Add);
    std::wstring withEveryone = Render(added);
    EXPECT_EQ(withEveryone, L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;NS)(A;OICI;FA;;;WD)(A;OICIID;0x1200a9;;;BU)");
    DaclEditResult removed = Edit(withEveryone, kEveryone, AclChange::Remove);
    EXPECT_EQ(Render(removed), start);
}

// alignas(4) gives the bytes the alignment an ACL has. The header's size field says 16 bytes in
// all and its count says one entry. That entry's own size field says 64, which reaches past the
// list, so the edit has to notice from the bytes and throw InvalidDataError.
TEST(AclEdit, MalformedListIsRefused) {
    // A header that claims one entry larger than the list.
    alignas(4) BYTE bytes[16] = {ACL_REVISION, 0, 16, 0, 1, 0, 0, 0, ACCESS_ALLOWED_ACE_TYPE, 0, 64, 0, 0, 0, 0, 0};
    std::vector<BYTE> sid = Sid(kEveryone);
    AccessRule rule{sid.data(), kFullControlRights, kInheritToAll};
    // SE_DACL_PRESENT as the control marks the list as present and not protected, so the malformed
    // entry is the only thing wrong.
    EXPECT_THROW(EditDacl(reinterpret_cast<const ACL*>(bytes), SE_DACL_PRESENT, rule, AclChange::Add), InvalidDataError);
}

// A rule with no SID throws ArgumentNullError. A rule whose flags add INHERITED_ACE to
// kInheritToAll throws ArgumentError, because the edit writes only explicit entries.
TEST(AclEdit, RuleWithoutSidOrWithForeignFlagsIsRefused) {
    ParsedDescriptor parsed = Parse(L"D:");
    EXPECT_THROW(EditDacl(parsed.dacl, parsed.control, AccessRule{nullptr}, AclChange::Add), ArgumentNullError);
    std::vector<BYTE> sid = Sid(kEveryone);
    AccessRule inherited{sid.data(), kFullControlRights, static_cast<BYTE>(kInheritToAll | INHERITED_ACE)};
    EXPECT_THROW(EditDacl(parsed.dacl, parsed.control, inherited, AclChange::Add), ArgumentError);
}

}  // namespace
