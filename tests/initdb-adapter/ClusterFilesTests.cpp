// The adapter's one write into a cluster: postgresql.conf is replaced whole, or stays as it was.
#include "initdb-adapter/ClusterFiles.h"

#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace Tarnu;
using namespace Tarnu::InitdbAdapter;
namespace fs = std::filesystem;

namespace {

const char kConf[] = "max_connections = 100\t\t\t# (change requires restart)\r\n";
const char kWritten[] = "max_connections = 500\t\t\t# (change requires restart)\r\n";

class WriteSettingsFileTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH, temp))) / (L"tarnu conf " + Utf8ToWide(name));
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_);
        std::ofstream(Conf(), std::ios::binary) << kConf;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    fs::path Conf() const { return folder_ / L"postgresql.conf"; }
    std::string ConfText() const {
        std::ifstream in(Conf(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    std::vector<std::wstring> FolderEntries() const {
        std::vector<std::wstring> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename());
        return names;
    }
    // The file's identity: a rewrite in place keeps it, a replacement brings another.
    ULONGLONG FileIndex() const {
        UniqueFile file(CreateFileW(Conf().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        EXPECT_TRUE(file && GetFileInformationByHandle(file.get(), &info));
        return (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }

    fs::path folder_;
};

TEST_F(WriteSettingsFileTest, ReplacesTheFileWholeAndLeavesNothingBeside) {
    ULONGLONG before = FileIndex();
    WriteSettingsFile(Conf().wstring(), {{"max_connections", "500"}});
    EXPECT_EQ(ConfText(), kWritten);
    EXPECT_NE(FileIndex(), before) << "the old file was rewritten in place, not replaced";
    EXPECT_EQ(FolderEntries(), std::vector<std::wstring>{L"postgresql.conf"});
}

// Another program holds the file open without delete sharing, as a scanner or editor may, for
// longer than the replacement waits: it cannot take the file's place. The file keeps its text and
// the new file goes again.
TEST_F(WriteSettingsFileTest, AReplacementThatFailsKeepsTheFileAndRemovesTheNewOne) {
    UniqueFile holder(CreateFileW(Conf().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    std::wstring message;
    try {
        WriteSettingsFile(Conf().wstring(), {{"max_connections", "500"}});
        ADD_FAILURE() << "the write succeeded over a held file";
    } catch (const Win32Error& e) {
        message = e.Message();
    }
    holder.reset();
    std::wstring expected = L"could not rename file \"" + Conf().wstring() + L".new\" to \"" + Conf().wstring() + L"\": ";
    EXPECT_EQ(message.substr(0, expected.size()), expected) << WideToUtf8(message);
    EXPECT_EQ(ConfText(), kConf);
    EXPECT_EQ(FolderEntries(), std::vector<std::wstring>{L"postgresql.conf"});
}

// A scanner that lets go of the file soon: the replacement waits for it instead of failing.
TEST_F(WriteSettingsFileTest, AHoldThatEndsSoonIsWaitedOut) {
    UniqueFile holder(CreateFileW(Conf().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    std::jthread release([&holder] {
        Sleep(1000);
        holder.reset();
    });
    EXPECT_NO_THROW(WriteSettingsFile(Conf().wstring(), {{"max_connections", "500"}}));
    release.join();
    EXPECT_EQ(ConfText(), kWritten);
    EXPECT_EQ(FolderEntries(), std::vector<std::wstring>{L"postgresql.conf"});
}

TEST_F(WriteSettingsFileTest, ANewFileThatStandsThereAlreadyIsNeitherUsedNorRemoved) {
    std::ofstream(folder_ / L"postgresql.conf.new", std::ios::binary) << "someone else's";
    EXPECT_THROW(WriteSettingsFile(Conf().wstring(), {{"max_connections", "500"}}), Win32Error);
    EXPECT_EQ(ConfText(), kConf);
    EXPECT_TRUE(fs::exists(folder_ / L"postgresql.conf.new"));
}

}  // namespace
