// The adapter's one write into a cluster: postgresql.conf is replaced whole, or stays as it was;
// and what the adapter knows of the data directory before initdb runs, which decides whether it
// may write there at all.
#include "initdb-adapter/ClusterFiles.h"

#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Tarnu::InitdbAdapter {

// Names, not bytes, in a failure's message.
void PrintTo(DirectoryState state, std::ostream* out) {
    const char* names[] = {"Absent", "Empty", "Other", "Unreadable"};
    *out << names[static_cast<int>(state)];
}

void PrintTo(AfterInitdb after, std::ostream* out) {
    const char* names[] = {"Relay", "WriteSettings", "FailUnknownCluster"};
    *out << names[static_cast<int>(after)];
}

}  // namespace Tarnu::InitdbAdapter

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

// What was there before, initdb's exit code, whether settings were asked for, whether a cluster
// is there now.
struct AfterCase {
    DirectoryState before;
    DWORD exitCode;
    bool settingsAsked;
    bool holdsCluster;
    AfterInitdb expected;
};

TEST(ChooseAfterInitdb, WritesOnlyIntoAClusterThisRunMadeAndNeverSucceedsUnsureWithoutTheSettings) {
    using enum DirectoryState;
    using enum AfterInitdb;
    const AfterCase cases[] = {
        {Absent, 0, true, true, WriteSettings},
        {Empty, 0, true, true, WriteSettings},
        // A cluster that stood there (-S, a second run) is never edited.
        {Other, 0, true, true, Relay},
        // Whether this run made the cluster is unknown: neither edited nor relayed as a success.
        {Unreadable, 0, true, true, FailUnknownCluster},
        // Nothing asked, nothing made, or initdb failed: its exit code is the answer.
        {Unreadable, 0, false, true, Relay},
        {Unreadable, 0, true, false, Relay},
        {Unreadable, 1, true, true, Relay},
        {Absent, 0, false, true, Relay},
        {Absent, 0, true, false, Relay},
        {Absent, 3, true, true, Relay},
        {Empty, 1, true, true, Relay},
        {Other, 0, true, false, Relay},
    };
    for (const AfterCase& c : cases) {
        EXPECT_EQ(ChooseAfterInitdb(c.before, c.exitCode, c.settingsAsked, c.holdsCluster), c.expected)
            << "before " << testing::PrintToString(c.before) << ", exit code " << c.exitCode << ", settings "
            << c.settingsAsked << ", cluster " << c.holdsCluster;
    }
}

class ProbeDirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        folder_ = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH, temp))) / L"tarnu probe";
        std::error_code ec;
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_ / L"empty");
        fs::create_directories(folder_ / L"full");
        std::ofstream(folder_ / L"full" / L"PG_VERSION", std::ios::binary) << "15\n";
        std::ofstream(folder_ / L"file", std::ios::binary) << "x";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    fs::path folder_;
};

// A path that is not there is told apart from one that cannot be read: only the first is known to
// hold nothing. Under Wine, a name Windows refuses and a loop of symbolic links made on the build
// machine are paths that cannot be read.
TEST_F(ProbeDirectoryTest, TellsAPathThatCannotBeReadFromOneThatIsNotThere) {
    struct Case {
        std::wstring path;
        DirectoryState state;
        DWORD error;
    };
    const Case cases[] = {
        {(folder_ / L"missing").wstring(), DirectoryState::Absent, ERROR_SUCCESS},
        {(folder_ / L"missing" / L"deeper").wstring(), DirectoryState::Absent, ERROR_SUCCESS},
        {(folder_ / L"empty").wstring(), DirectoryState::Empty, ERROR_SUCCESS},
        {(folder_ / L"full").wstring(), DirectoryState::Other, ERROR_SUCCESS},
        {(folder_ / L"file").wstring(), DirectoryState::Other, ERROR_SUCCESS},
        {(folder_ / L"data<dir").wstring(), DirectoryState::Unreadable, ERROR_INVALID_NAME},
        {L"Z:" + Utf8ToWide(TARNU_LINK_LOOP), DirectoryState::Unreadable, ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const Case& c : cases) {
        DirectoryProbe probe = ProbeDirectory(c.path);
        EXPECT_EQ(probe.State, c.state) << WideToUtf8(c.path);
        EXPECT_EQ(probe.Error, c.error) << WideToUtf8(c.path);
    }
}

}  // namespace
