// The built installer carries its manifest, icon and version resources.
#include "async/handles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Resolves the installer beside the running test program: the module path up to and including its
// last backslash, then the installer's name, so "C:\b\tests.exe" gives
// "C:\b\TarnuDBInstaller.exe"; n is the length GetModuleFileNameW reports, so the string ends
// there.
std::wstring InstallerPath() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"TarnuDBInstaller.exe";
}

class InstallerImage : public testing::Test {
protected:
    void SetUp() override {
        // Loading as a datafile and image resource maps the installer only for reading its
        // resources, without running its code, so FindResourceW and LoadResource can work on
        // module_.
        module_.reset(LoadLibraryExW(InstallerPath().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        // A failed ASSERT in SetUp ends the test before its body runs; the message carries the
        // code from GetLastError.
        ASSERT_TRUE(module_) << "cannot load " << GetLastError();
    }
    // Gives a resource's raw bytes copied out of the locked memory, sized by SizeofResource, or an
    // empty string when the type and name pair is absent, which callers test with empty().
    std::string Resource(LPCWSTR type, LPCWSTR name) {
        HRSRC r = FindResourceW(module_.get(), name, type);
        if (!r) return {};
        HGLOBAL g = LoadResource(module_.get(), r);
        auto* data = static_cast<const char*>(LockResource(g));
        return std::string(data, SizeofResource(module_.get(), r));
    }
    Tarnu::UniqueModule module_;
};

}  // namespace

// The manifest must ask for elevation and common controls 6, name each of the four identifiers
// below, and mention no DPI awareness setting at all.
TEST_F(InstallerImage, ManifestAsksForAdministratorAndCommonControls6) {
    std::string manifest = Resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    for (const char* os : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                           "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"})
        EXPECT_NE(manifest.find(os), std::string::npos) << os;
    EXPECT_EQ(manifest.find("dpiAware"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAwareness"), std::string::npos);
}

TEST_F(InstallerImage, IconGroupHoldsThreeSizes) {
    std::string group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    // Six bytes are the directory header; a shorter resource could not even hold the count read
    // from bytes 4 and 5.
    ASSERT_GE(group.size(), 6u);
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries whose first byte is the width.
    auto count = static_cast<unsigned char>(group[4]) | (static_cast<unsigned char>(group[5]) << 8);
    ASSERT_EQ(count, 3);
    // With three entries the group is exactly 6 + 14 * 3 = 48 bytes, so no trailing or missing
    // bytes pass.
    ASSERT_EQ(group.size(), 6u + 14u * 3);
    std::vector<int> widths;
    // Entry i starts at 6 + 14 * i, that is 6, 20 and 34; sorting makes the check independent of
    // the entries' order.
    for (int i = 0; i < count; ++i) widths.push_back(static_cast<unsigned char>(group[6 + 14 * i]));
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48}));
}

TEST_F(InstallerImage, VersionResourceCarriesTheProductVersion) {
    std::wstring path = InstallerPath();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len));
    // dwFileVersionMS holds the major number in its high word and the minor in its low word,
    // dwFileVersionLS the next two, so the expected version reads 17.12.0.1.
    EXPECT_EQ(HIWORD(info->dwFileVersionMS), 17);
    EXPECT_EQ(LOWORD(info->dwFileVersionMS), 12);
    EXPECT_EQ(HIWORD(info->dwFileVersionLS), 0);
    EXPECT_EQ(LOWORD(info->dwFileVersionLS), 1);
}
