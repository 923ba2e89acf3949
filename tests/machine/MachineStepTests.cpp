// The five machine steps against the real system: a temporary directory, the uninstall key and
// the prefix's machine-wide Path. Every registry change is put back afterwards, also on failure:
// every test program of a run shares one prefix.
#include "TarnuDBInstaller/DirectorySecurity.h"
#include "TarnuDBInstaller/InstallMan.h"

#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;
namespace fs = std::filesystem;

namespace {

// Every open of this key uses KEY_WOW64_64KEY, so 32-bit and 64-bit test builds reach the same
// 64-bit registry view.
constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";
// This key holds the machine-wide environment, and its Path value is what
// AddInstallPathToMachinePath edits.
constexpr wchar_t kEnvironmentKey[] = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
// The account name given to InstallMan, which resolves to S-1-5-20 as AccountsResolveToTheirSids
// checks.
constexpr wchar_t kNetworkService[] = L"NT AUTHORITY\\Network Service";

std::wstring TempDir() {
    wchar_t buffer[MAX_PATH + 1];
    // GetTempPathW returns the length without the terminator, and its path ends in a backslash, so
    // UniqueName can be appended directly.
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

std::wstring UniqueName(const wchar_t* prefix) {
    // The process id plus a millisecond tick count gives a fresh directory for each test, so test
    // programs sharing the prefix do not collide.
    return prefix + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount64());
}

std::wstring SidText(const void* sid) {
    UniqueLocalMemory<wchar_t*> text;
    // The const_cast is needed only because ConvertSidToStringSidW takes a non-const PSID; the
    // text is compared against "S-1-..." forms.
    ThrowIfFalse(ConvertSidToStringSidW(const_cast<void*>(sid), text.put()));
    return text.get();
}

// An InstallMan logging to a file of its own, and a directory to work on.
class MachineSteps : public testing::Test {
protected:
    // The log path and the account are set before OpenLog, and ASSERT ends the test if the log
    // cannot be opened. The Data directory is the target of the access-rule steps.
    void SetUp() override {
        root_ = TempDir() + UniqueName(L"tarnu_machine_");
        fs::create_directories(root_);
        man_.LogFilePath = root_ + L"\\install.log";
        man_.ServiceAccount = kNetworkService;
        ASSERT_TRUE(man_.OpenLog());
        dataDir_ = root_ + L"\\Data";
        fs::create_directories(dataDir_);
    }
    // The log is closed before the tree is removed so the file is not held open. Errors from
    // remove_all are ignored, so a leftover file does not fail teardown.
    void TearDown() override {
        man_.CloseLog();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Closes the log before reading it back as raw bytes. The expected text therefore includes
    // "\r\n" line ends and UTF-8.
    std::string LogText() {
        man_.CloseLog();
        std::ifstream in(fs::path(man_.LogFilePath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    InstallMan man_;
    std::wstring root_;
    std::wstring dataDir_;
};

// ---- access rules ----------------------------------------------------------------------------

TEST_F(MachineSteps, AccessRuleStepsSucceedOnARealDirectoryAndLogFirst) {
    // Each step writes one line, in call order, and the account name appears only in SetAcl's
    // line.
    man_.SetAcl(dataDir_);
    man_.AddTemporaryAcl(dataDir_);
    man_.RemoveTemporaryAcl(dataDir_);
    EXPECT_EQ(LogText(), WideToUtf8(L"Setting ACL on " + dataDir_ + L" for NT AUTHORITY\\Network Service...\r\n"
                                    L"Setting temporary ACL on " + dataDir_ + L"...\r\n"
                                    L"Removing temporary ACL from " + dataDir_ + L"...\r\n"));
}

// The current directory is set to root_ so that GetFullPath resolves "Data" to dataDir_. The log
// line shows the path as given, not the resolved one.
TEST_F(MachineSteps, RelativePathIsResolvedAgainstTheCurrentDirectory) {
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(root_.c_str()));
    EXPECT_EQ(GetFullPath(L"Data"), dataDir_);
    EXPECT_NO_THROW(man_.SetAcl(L"Data"));
    // The old current directory is put back before the log is read, so later tests start where
    // they did before.
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(LogText(), "Setting ACL on Data for NT AUTHORITY\\Network Service...\r\n");
}

// Each step logs before it touches the directory, so all three lines appear even though all three
// throw. SetAcl may report either of the two not-found codes.
TEST_F(MachineSteps, MissingDirectoryFailsAfterTheLogLine) {
    std::wstring missing = root_ + L"\\NoSuchDir";
    try {
        man_.SetAcl(missing);
        ADD_FAILURE() << "no failure for a missing directory";
    } catch (const Win32Error& e) {
        EXPECT_TRUE(e.Code() == ERROR_FILE_NOT_FOUND || e.Code() == ERROR_PATH_NOT_FOUND) << e.Code();
    }
    EXPECT_THROW(man_.AddTemporaryAcl(missing), Win32Error);
    EXPECT_THROW(man_.RemoveTemporaryAcl(missing), Win32Error);
    EXPECT_EQ(LogText(), WideToUtf8(L"Setting ACL on " + missing + L" for NT AUTHORITY\\Network Service...\r\n"
                                    L"Setting temporary ACL on " + missing + L"...\r\n"
                                    L"Removing temporary ACL from " + missing + L"...\r\n"));
}

TEST_F(MachineSteps, UnknownAccountFails) {
    // An account name with no SID makes SetAcl throw Win32Error carrying ERROR_NONE_MAPPED; an
    // exception of another type fails the test.
    man_.ServiceAccount = L"NoSuchTarnuAccount";
    try {
        man_.SetAcl(dataDir_);
        ADD_FAILURE() << "no failure for an unknown account";
    } catch (const Win32Error& e) {
        EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_NONE_MAPPED));
    }
}

TEST(DirectorySecurityCalls, AccountsResolveToTheirSids) {
    EXPECT_EQ(SidText(LookupAccountSid(kNetworkService).data()), L"S-1-5-20");
    EXPECT_EQ(SidText(EveryoneSid().data()), L"S-1-1-0");
}

// The read, the edit and the write as the steps chain them, on a real directory.
TEST_F(MachineSteps, ReadEditWriteRoundTrip) {
    // The security is read with the full path, as the steps do after GetFullPath.
    std::wstring full = GetFullPath(dataDir_);
    DirectorySecurity security = ReadDirectorySecurity(full);
    ASSERT_TRUE(security.Descriptor);
    ASSERT_NE(security.Dacl, nullptr);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(security.Descriptor.get(), &owner, &defaulted));
    EXPECT_NE(owner, nullptr) << "owner and group are read with the list";

    std::vector<BYTE> sid = LookupAccountSid(kNetworkService);
    AccessRule rule{sid.data(), kFullControlRights, kInheritToAll};
    DaclEditResult edit = EditDacl(security.Dacl, security.Control, rule, AclChange::Add);
    ASSERT_TRUE(IsValidAcl(edit.Acl.Get()));
    // The count check expects the Add to produce exactly one more entry than the directory's list
    // had.
    EXPECT_EQ(edit.Acl.Get()->AceCount, security.Dacl->AceCount + 1);
    // The new entry: allow, full control, inherited by files and folders, explicit.
    bool found = false;
    for (DWORD i = 0; i < edit.Acl.Get()->AceCount; ++i) {
        void* raw = nullptr;
        ASSERT_TRUE(GetAce(edit.Acl.Get(), i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // Only allow entries are checked. SidStart is where the SID begins inside the entry, so
        // SidText can read it in place.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || SidText(&ace->SidStart) != L"S-1-5-20") continue;
        found = true;
        EXPECT_EQ(ace->Mask, 0x1F01FFu);
        EXPECT_EQ(ace->Header.AceFlags, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    }
    EXPECT_TRUE(found);
    // The edited list is written back to the real directory. Writing the same result to a missing
    // path throws Win32Error.
    EXPECT_NO_THROW(WriteDirectoryDacl(full, edit));
    EXPECT_THROW(WriteDirectoryDacl(root_ + L"\\NoSuchDir", edit), Win32Error);
}

// ---- uninstall entry -------------------------------------------------------------------------

struct StoredValue {
    // type starts as REG_NONE until it is read, and data holds the value's raw bytes as stored,
    // terminator included for strings.
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Remembers a key's values (or its absence) and puts them back when it goes.
class KeySnapshot {
public:
    // If the key cannot be opened it is recorded as absent, and the destructor then deletes it, so
    // a key created by the test goes away. Otherwise the values are enumerated by index: the first
    // call fetches the name, type and size, and the second reads the data.
    KeySnapshot(HKEY root, const wchar_t* path) : root_(root), path_(path) {
        UniqueHKey key;
        if (RegOpenKeyExW(root_, path_, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) return;
        existed_ = true;
        for (DWORD i = 0;; ++i) {
            // 16384 characters is enough for the longest registry value name plus its terminator.
            wchar_t name[16384];
            DWORD nameLength = 16384, type = 0, size = 0;
            if (RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
            StoredValue value{std::wstring(name, nameLength), type, std::vector<BYTE>(size)};
            RegQueryValueExW(key.get(), value.name.c_str(), nullptr, &value.type, value.data.data(), &size);
            value.data.resize(size);
            values_.push_back(std::move(value));
        }
    }
    // Restores the key by deleting its current values and then writing back the recorded ones, so
    // values added by the test, such as InstallLocation, vanish.
    ~KeySnapshot() {
        if (!existed_) {
            RegDeleteKeyExW(root_, path_, KEY_WOW64_64KEY, 0);
            return;
        }
        UniqueHKey key;
        if (RegOpenKeyExW(root_, path_, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) return;
        wchar_t name[16384];
        DWORD nameLength = 16384;
        // Index 0 is enumerated again after each delete because deleting shifts the remaining
        // values down. nameLength is reset because RegEnumValueW overwrites it with the length it
        // found.
        while (RegEnumValueW(key.get(), 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            RegDeleteValueW(key.get(), name);
            nameLength = 16384;
        }
        for (const StoredValue& v : values_)
            RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    }
    // Copying is deleted so that only one object restores the key when it goes.
    KeySnapshot(const KeySnapshot&) = delete;
    KeySnapshot& operator=(const KeySnapshot&) = delete;

private:
    HKEY root_;
    const wchar_t* path_;
    bool existed_ = false;
    std::vector<StoredValue> values_;
};

// Reads in two steps, the size first and then the data into a buffer of that size. A missing key,
// a missing value or a failed read each give nullopt. The final resize keeps the size actually
// returned.
std::optional<StoredValue> ReadValue(HKEY root, const wchar_t* path, const wchar_t* name) {
    UniqueHKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) return std::nullopt;
    StoredValue value{name};
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    value.data.resize(size);
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, value.data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.data.resize(size);
    return value;
}

// Remembers one value (or its absence) and puts it back, type and bytes, when it goes.
class ValueSnapshot {
public:
    // The value is read at construction. The destructor writes back its type and bytes, or deletes
    // the value if it was absent. If the key cannot be opened, nothing is restored.
    ValueSnapshot(HKEY root, const wchar_t* path, const wchar_t* name)
        : root_(root), path_(path), name_(name), value_(ReadValue(root, path, name)) {}
    ~ValueSnapshot() {
        UniqueHKey key;
        if (RegOpenKeyExW(root_, path_, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS) return;
        if (value_)
            RegSetValueExW(key.get(), name_, 0, value_->type, value_->data.data(), static_cast<DWORD>(value_->data.size()));
        else
            RegDeleteValueW(key.get(), name_);
    }
    ValueSnapshot(const ValueSnapshot&) = delete;
    ValueSnapshot& operator=(const ValueSnapshot&) = delete;

private:
    HKEY root_;
    const wchar_t* path_;
    const wchar_t* name_;
    std::optional<StoredValue> value_;
};

// Gives the string's bytes including its terminating null, the layout a REG_SZ value holds and
// ReadValue returns. "TarnuDB" gives 16 bytes: 7 characters plus the null, 2 bytes each.
std::vector<BYTE> StringBytes(const std::wstring& text) {
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(p, p + (text.size() + 1) * sizeof(wchar_t));
}

// Gives the DWORD in machine byte order, the layout a REG_DWORD value holds.
std::vector<BYTE> DwordBytes(DWORD value) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&value);
    return std::vector<BYTE>(p, p + sizeof value);
}

// ASSERT_TRUE returns only from this helper, so a missing value fails the test while the caller's
// other checks still run. SCOPED_TRACE names the value that failed.
void ExpectValue(const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    SCOPED_TRACE(WideToUtf8(name));
    auto value = ReadValue(HKEY_LOCAL_MACHINE, kUninstallKey, name);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, type);
    EXPECT_EQ(value->data, data);
}

// The snapshot removes the key afterwards if it was absent before. 181139260 bytes divided by 1024
// gives 176893, with the remainder of 828 dropped. DisplayIcon and UninstallString are both the
// install path plus "\TarnuDBUninstaller.exe".
TEST_F(MachineSteps, UninstallEntryHoldsTheNineValues) {
    KeySnapshot snapshot(HKEY_LOCAL_MACHINE, kUninstallKey);
    man_.InstallPath = L"C:\\Program Files\\TarnuDB";
    man_.WriteUninstallInfo(181139260);

    const std::wstring uninstaller = L"C:\\Program Files\\TarnuDB\\TarnuDBUninstaller.exe";
    ExpectValue(L"NoModify", REG_DWORD, DwordBytes(1));
    ExpectValue(L"NoRepair", REG_DWORD, DwordBytes(1));
    ExpectValue(L"DisplayName", REG_SZ, StringBytes(L"TarnuDB"));
    ExpectValue(L"DisplayIcon", REG_SZ, StringBytes(uninstaller));
    ExpectValue(L"HelpLink", REG_SZ, StringBytes(TARNU_EXPECTED_PUBLISHER_URL));
    ExpectValue(L"Publisher", REG_SZ, StringBytes(TARNU_EXPECTED_PUBLISHER));
    ExpectValue(L"DisplayVersion", REG_SZ, StringBytes(TARNU_EXPECTED_VERSION));
    ExpectValue(L"UninstallString", REG_SZ, StringBytes(uninstaller));
    ExpectValue(L"EstimatedSize", REG_DWORD, DwordBytes(176893));
    EXPECT_EQ(LogText(), "Writing uninstall info...\r\n");
}

// A second run over an existing key rewrites its own values, so 4096 bytes (4 KiB) become 2048
// bytes (2 KiB). InstallLocation, written by the test between the runs, is left alone.
TEST_F(MachineSteps, SecondRunRewritesTheValuesAndKeepsOthers) {
    KeySnapshot snapshot(HKEY_LOCAL_MACHINE, kUninstallKey);
    man_.InstallPath = L"C:\\Old\\TarnuDB";
    man_.WriteUninstallInfo(4096);
    {
        UniqueHKey key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()),
                  ERROR_SUCCESS);
        std::wstring keep = L"keep me";
        // StringBytes is called twice here, and the two vectors match, so the size passed fits the
        // data passed.
        ASSERT_EQ(RegSetValueExW(key.get(), L"InstallLocation", 0, REG_SZ, StringBytes(keep).data(),
                                 static_cast<DWORD>(StringBytes(keep).size())),
                  ERROR_SUCCESS);
    }
    // A trailing backslash on the install path gives no doubled separator.
    man_.InstallPath = L"C:\\Program Files\\TarnuDB\\";
    man_.WriteUninstallInfo(2048);
    ExpectValue(L"UninstallString", REG_SZ, StringBytes(L"C:\\Program Files\\TarnuDB\\TarnuDBUninstaller.exe"));
    ExpectValue(L"EstimatedSize", REG_DWORD, DwordBytes(2));
    ExpectValue(L"InstallLocation", REG_SZ, StringBytes(L"keep me"));
}

// The size is the total divided by 1024, rounded down, keeping only the low 32 bits. So 1023 gives
// 0 and 1025 gives 1. 2^42 + 2048 divides to 2^32 + 2, whose low 32 bits are 2.
TEST_F(MachineSteps, EstimatedSizeIsWholeKibibytesInLow32Bits) {
    KeySnapshot snapshot(HKEY_LOCAL_MACHINE, kUninstallKey);
    man_.InstallPath = L"C:\\Program Files\\TarnuDB";
    const std::pair<std::int64_t, DWORD> cases[] = {
        {0, 0}, {1023, 0}, {1024, 1}, {1025, 1}, {181139260, 176893}, {(std::int64_t{1} << 42) + 2048, 2},
    };
    for (auto [total, kib] : cases) {
        SCOPED_TRACE(total);
        man_.WriteUninstallInfo(total);
        ExpectValue(L"EstimatedSize", REG_DWORD, DwordBytes(kib));
    }
}

// ---- machine-wide Path -----------------------------------------------------------------------

// Counts WM_SETTINGCHANGE broadcasts that reach a hidden top-level window of this thread (a
// broadcast to a window of the sending thread is delivered by a direct call).
class SettingChangeWatcher {
public:
    // The window is top-level, so it receives broadcasts, and it is never shown. this is stored in
    // GWLP_USERDATA so that Proc can reach Seen.
    SettingChangeWatcher() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TarnuMachineTestWatcher";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
        if (hwnd_) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~SettingChangeWatcher() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    bool Created() const { return hwnd_ != nullptr; }
    std::vector<std::wstring> Seen;

private:
    // Declared noexcept so that no exception crosses into the system's message dispatch; a failing
    // push_back is swallowed. The text in lParam is recorded when wParam is 0, as "Environment" is
    // sent, and "?" otherwise.
    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
        if (message == WM_SETTINGCHANGE) {
            auto* self = reinterpret_cast<SettingChangeWatcher*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            try {
                if (self) self->Seen.push_back((wParam == 0 && lParam) ? reinterpret_cast<const wchar_t*>(lParam) : L"?");
            } catch (...) {
            }
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    HWND hwnd_ = nullptr;
};

// nullopt deletes Path, and a value that is already missing is accepted. Otherwise the text is
// stored with the given type, terminator included.
void SetMachinePath(const std::optional<std::wstring>& text, DWORD type) {
    UniqueHKey key;
    ThrowIfWin32(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()));
    if (!text) {
        LSTATUS status = RegDeleteValueW(key.get(), L"Path");
        if (status != ERROR_FILE_NOT_FOUND) ThrowIfWin32(status);
        return;
    }
    std::vector<BYTE> data = StringBytes(*text);
    ThrowIfWin32(RegSetValueExW(key.get(), L"Path", 0, type, data.data(), static_cast<DWORD>(data.size())));
}

struct MachinePathCase {
    const char* name;
    std::optional<std::wstring> stored;
    DWORD storedType;
    std::wstring expected;
    DWORD expectedType;
    bool announced;
};

// ExpandEnvironmentStringsW returns a count that includes the terminator, hence n - 1. On failure
// the text comes back unexpanded.
std::wstring Expand(const std::wstring& text) {
    wchar_t buffer[4096];
    DWORD n = ExpandEnvironmentStringsW(text.c_str(), buffer, 4096);
    return n ? std::wstring(buffer, n - 1) : text;
}

// The rows run in order on the same registry value. For each row, Path is set, the step runs, and
// then the stored bytes, the type and the broadcasts are compared.
TEST_F(MachineSteps, MachinePathRoundTrips) {
    // The real value and its type come back after the test, whatever happens in it.
    ValueSnapshot snapshot(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
    SettingChangeWatcher watcher;
    ASSERT_TRUE(watcher.Created());
    const std::wstring install = Expand(L"%ProgramFiles%") + L"\\TarnuDB";
    std::wstring otherCase = install;
    // The upper-case copy, with a trailing backslash added in its row, still counts as naming the
    // install directory, so nothing is written or announced.
    CharUpperBuffW(otherCase.data(), static_cast<DWORD>(otherCase.size()));
    // The process's own Path must not count.
    SetEnvironmentVariableW(L"Path", (L"C:\\windows;" + install).c_str());
    man_.InstallPath = install;

    const MachinePathCase cases[] = {
        {"ExpandableKeepsReferences", L"%SystemRoot%\\system32;%SystemRoot%", REG_EXPAND_SZ,
         L"%SystemRoot%\\system32;%SystemRoot%;" + install, REG_EXPAND_SZ, true},
        {"MissingBecomesPlainText", std::nullopt, REG_SZ, L";" + install, REG_SZ, true},
        {"PlainTextStaysPlain", L"C:\\windows;", REG_SZ, L"C:\\windows;" + install, REG_SZ, true},
        {"LongerDirectoryDoesNotCount", L"%SystemRoot%;" + install + L"2", REG_EXPAND_SZ,
         L"%SystemRoot%;" + install + L"2;" + install, REG_EXPAND_SZ, true},
        {"OtherCaseLeftAlone", L"C:\\windows;" + otherCase + L"\\", REG_SZ, L"C:\\windows;" + otherCase + L"\\", REG_SZ,
         false},
        {"ReferenceToDirectoryLeftAlone", L"%SystemRoot%;%ProgramFiles%\\TarnuDB", REG_EXPAND_SZ,
         L"%SystemRoot%;%ProgramFiles%\\TarnuDB", REG_EXPAND_SZ, false},
        // The system never expands a plain-text Path: such an entry names a folder called
        // "%ProgramFiles%", not the install directory.
        {"PlainTextReferenceIsNoEntryForTheDirectory", L"C:\\windows;%ProgramFiles%\\TarnuDB", REG_SZ,
         L"C:\\windows;%ProgramFiles%\\TarnuDB;" + install, REG_SZ, true},
    };
    for (const MachinePathCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetMachinePath(c.stored, c.storedType);
        // Seen is cleared after SetMachinePath so that only the step's own broadcasts count. A
        // change must be announced exactly once, with "Environment", and no change must announce
        // nothing.
        watcher.Seen.clear();
        man_.AddInstallPathToMachinePath();
        auto after = ReadValue(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->type, c.expectedType);
        EXPECT_EQ(after->data, StringBytes(c.expected));
        if (c.announced)
            EXPECT_EQ(watcher.Seen, std::vector<std::wstring>{L"Environment"});
        else
            EXPECT_TRUE(watcher.Seen.empty());
    }
    EXPECT_EQ(LogText(), "") << "the Path step logs nothing";
}

TEST_F(MachineSteps, MachinePathSnapshotPutsTheOriginalBack) {
    // before may be empty if the prefix has no machine Path. In that case the snapshot must delete
    // the test's value again rather than leave it.
    auto before = ReadValue(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
    {
        ValueSnapshot snapshot(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
        SetMachinePath(L"changed by a test", REG_SZ);
    }
    auto after = ReadValue(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
    ASSERT_EQ(before.has_value(), after.has_value());
    if (before) {
        EXPECT_EQ(after->type, before->type);
        EXPECT_EQ(after->data, before->data);
    }
}

}  // namespace
