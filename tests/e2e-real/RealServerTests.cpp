// The installer with the real PostgreSQL 15 server, in a Wine prefix of its own: a first install
// through the window, a login through the installed libpq with the password file the installer
// wrote, detection of that installation, the installer's answer to it, and a headless reinstall
// over the running server that keeps the data. The tests run in order on one machine state:
// each on what the ones above it left.
#include "e2e/Ui.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "async/errors.h"
#include "async/handles.h"
#include "async/threadpool.h"
#include "support/DetectedInstallInfo.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace E2e;
using namespace Tarnu;
using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Installer;
namespace fs = std::filesystem;

namespace {

const wchar_t* const kAccount = L"NT AUTHORITY\\Network Service";
const char* const kConnection = "host=127.0.0.1 port=5432 dbname=postgres user=tarnudb connect_timeout=10";

std::wstring DataParent() { return L"C:\\TarnuDB Real Server"; }
std::wstring DataDir() { return DataParent() + L"\\Data"; }
std::wstring PgPassFile() { return DataParent() + L"\\pgpass.conf"; }

std::string Narrow(const std::wstring& text) { return WideToUtf8(text); }

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::wstring> ReadLines(const std::wstring& path) {
    std::vector<std::wstring> lines;
    std::wstring text = Utf8ToWide(ReadBytes(path));
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The newest install log in the temporary folder.
std::wstring NewestInstallLog() {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    std::wstring newest;
    fs::file_time_type newestTime{};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(std::wstring(temp, n)), ec)) {
        std::wstring name = entry.path().filename().wstring();
        if (name.rfind(L"TarnuDBInstallLog_", 0) != 0) continue;
        auto time = entry.last_write_time(ec);
        if (newest.empty() || time > newestTime) {
            newest = entry.path().wstring();
            newestTime = time;
        }
    }
    return newest;
}

std::string LogTail(const std::wstring& path, std::size_t count = 40) {
    if (path.empty()) return "(no install log found)\n";
    std::vector<std::wstring> lines = ReadLines(path);
    std::string out = "last lines of " + Narrow(path) + ":\n";
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        out += "  " + Narrow(lines[i]) + "\n";
    return out;
}

struct ProgramRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;
    std::string errors;
};

std::ostream& operator<<(std::ostream& out, const ProgramRun& run) {
    return out << "exit code " << run.exitCode << ", output '" << run.output << "', errors '" << run.errors << "'";
}

// Runs a program with its standard output and error in files, so neither can block it.
ProgramRun Run(const std::wstring& program, const std::vector<std::wstring>& arguments, DWORD timeoutMs = 120000) {
    std::wstring commandLine = L"\"" + program + L"\"";
    for (const std::wstring& argument : arguments) commandLine += L" \"" + argument + L"\"";
    static int runs = 0;
    wchar_t temp[MAX_PATH];
    std::wstring folder(temp, GetTempPathW(MAX_PATH, temp));
    std::wstring stem = folder + L"tarnu-real-run-" + std::to_wstring(++runs);
    std::wstring outPath = stem + L".out";
    std::wstring errPath = stem + L".err";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    ProgramRun run;
    {
        UniqueFile out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
        UniqueFile err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
        if (!out || !err) {
            run.errors = "cannot create " + Narrow(stem) + ".*: error " + std::to_string(GetLastError());
            return run;
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out.get();
        si.hStdError = err.get();
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &si, &pi)) {
            run.errors = "cannot start " + Narrow(program) + ": error " + std::to_string(GetLastError());
            return run;
        }
        UniqueHandle process(pi.hProcess), thread(pi.hThread);
        if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
            TerminateProcess(process.get(), 99);
            WaitForSingleObject(process.get(), 5000);
        }
        GetExitCodeProcess(process.get(), &run.exitCode);
    }
    run.output = ReadBytes(outPath);
    run.errors += ReadBytes(errPath);
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return run;
}

// One statement through the installed libpq.dll, logged in as tarnudb with the password from
// PGPASSFILE unless the connection text carries one.
ProgramRun Query(const std::string& sql, const std::string& connectionExtra = "") {
    std::string connection = std::string(kConnection) + (connectionExtra.empty() ? "" : " " + connectionExtra);
    return Run(SelfDir() + L"pq_query.exe",
               {InstallDir() + L"\\postgres\\bin\\libpq.dll", Utf8ToWide(connection), Utf8ToWide(sql)});
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The answer to one statement, or what went wrong instead.
std::string Answer(const std::string& sql) {
    ProgramRun run = Query(sql);
    if (run.exitCode == 0) return Trimmed(run.output);
    std::ostringstream failed;
    failed << "(failed: " << run << ")";
    return failed.str();
}

// The server accepts logins a moment after its service has left the stopped state.
ProgramRun WaitForLogin(DWORD timeoutMs = 90000) {
    ULONGLONG end = GetTickCount64() + timeoutMs;
    ProgramRun run;
    do {
        run = Query("select 1");
        if (run.exitCode == 0) return run;
        Sleep(1000);
    } while (GetTickCount64() < end);
    return run;
}

// The installer is done once the service has left the stopped state; pg_ctl reports it running
// when the server accepts connections.
ServiceState WaitForRunning(DWORD timeoutMs = 120000) {
    ULONGLONG end = GetTickCount64() + timeoutMs;
    ServiceState service = QueryService();
    while (service.state == SERVICE_START_PENDING && GetTickCount64() < end) {
        Sleep(500);
        service = QueryService();
    }
    return service;
}

// The completion text, once the run has ended either way; empty after the time-out.
std::wstring WaitForCompletion(HWND window, DWORD timeoutMs) {
    ULONGLONG end = GetTickCount64() + timeoutMs;
    do {
        for (const wchar_t* text :
             {L"TarnuDB was installed successfully.", L"An error occurred which prevented TarnuDB from installing."})
            if (FindVisible(window, L"Static", text)) return text;
        Sleep(250);
    } while (GetTickCount64() < end);
    return {};
}

// The install sequence's result, waited for at most the time given. The sequence goes on on the
// thread pool with this InstallMan, so after a time-out the program cannot go on: it reports the
// failure with the install log's last lines and ends.
std::wstring InstallWithin(InstallMan& man, DWORD timeoutMs) {
    UniqueHandle done = Async::detail::CreateDoneEvent();
    std::optional<std::wstring> result;
    std::exception_ptr error;
    auto waiter = Async::detail::AwaitAndSignal(man.InstallAsync(), &result, &error, done.get());
    if (WaitForSingleObject(done.get(), timeoutMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the install sequence did not end within " << timeoutMs / 1000 << " s; ending the test program\n"
                      << LogTail(man.LogFilePath);
        std::cout.flush();
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

fs::file_time_type LastWrite(const std::wstring& path) {
    std::error_code ec;
    return fs::last_write_time(fs::path(path), ec);
}

// The tests build on each other (the first one's installation, service and database), so the
// suite runs whole and in its written order. SetUp stops a filtered or shuffled run at once,
// saying so.
class RealServer : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(RunsAfterTheTestsAboveIt()); }
    static void SetUpTestSuite() {
        // libpq reads the password from the file the installer writes.
        SetEnvironmentVariableW(L"PGPASSFILE", PgPassFile().c_str());
    }
    // A failure shows why in CI's output: the end of the install log.
    void TearDown() override {
        if (HasFailure()) std::cout << LogTail(logPath_.empty() ? NewestInstallLog() : logPath_);
    }
    std::wstring logPath_;
};

TEST_F(RealServer, FirstInstallThroughTheWindowLeavesARunningServer) {
    ULONGLONG started = GetTickCount64();
    {
        InstallerProcess installer;
        HWND window = installer.Window();
        ASSERT_NE(window, nullptr) << "the installer's window did not appear";
        EXPECT_EQ(VisibleMessage(window), L"This application will install TarnuDB v17.12.0.") << Narrow(installer.DumpText());
        Control edit, install;
        ASSERT_TRUE(FoundFirst(window, L"Edit", &edit));
        SetText(edit.hwnd, DataParent());
        ASSERT_TRUE(Found(window, L"Button", L"Install", &install));
        Click(install.hwnd);
        std::wstring outcome = WaitForCompletion(window, 900000);
        ASSERT_EQ(outcome, L"TarnuDB was installed successfully.") << Narrow(installer.DumpText());
        Control exit;
        ASSERT_TRUE(Found(window, L"Button", L"Exit", &exit));
        Click(exit.hwnd);
        EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
    }
    std::cout << "install through the window: " << (GetTickCount64() - started) / 1000.0 << " s\n";

    // The real server's files, with the adapter in initdb's place and the real initdb beside it.
    for (const wchar_t* file : {L"postgres.exe", L"pg_ctl.exe", L"initdb.exe", L"initdb15.exe", L"libpq.dll"})
        EXPECT_TRUE(fs::is_regular_file(InstallDir() + L"\\postgres\\bin\\" + file)) << Narrow(file);
    EXPECT_EQ(ReadBytes(DataDir() + L"\\PG_VERSION"), "15\n");
    EXPECT_EQ(fs::file_size(PgPassFile()), 64u);
    EXPECT_EQ(fs::file_size(DataDir() + L"\\pg_hba.conf"), 148u);

    // Registered by the real pg_ctl, running under Network Service.
    ServiceState service = WaitForRunning();
    ASSERT_TRUE(service.exists);
    EXPECT_EQ(service.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(service.binaryPath, L"\"" + InstallDir() + L"\\postgres\\bin\\pg_ctl.exe\" runservice -N \"VAVOZIRIZO\" -D \"" +
                                      DataDir() + L"\" -w");
    EXPECT_EQ(_wcsicmp(service.account.c_str(), kAccount), 0) << Narrow(service.account);

    // A login with the installer's password file; the settings that initdb was given.
    ProgramRun login = WaitForLogin();
    ASSERT_EQ(login.exitCode, 0u) << login;
    std::string version = Answer("select version()");
    EXPECT_EQ(version.rfind("PostgreSQL 15.18, ", 0), 0u) << version;
    EXPECT_EQ(Answer("select current_user"), "tarnudb");
    EXPECT_EQ(Answer("show max_connections"), "500");
    EXPECT_EQ(Answer("show listen_addresses"), "*");
    EXPECT_EQ(Answer("show password_encryption"), "scram-sha-256");

    // The installer's pg_hba.conf lets no one in without the password.
    ProgramRun wrong = Query("select 1", "password=NotThePassword0123456789abcdef");
    EXPECT_EQ(wrong.exitCode, 2u) << wrong;
    EXPECT_NE(wrong.errors.find("password authentication failed for user \"tarnudb\""), std::string::npos)
        << wrong.errors;

    // initdb got the installer's -c settings through the adapter, which wrote them as 16 does.
    std::string conf = ReadBytes(DataDir() + L"\\postgresql.conf");
    EXPECT_NE(conf.find("\r\nmax_connections = 500\t\t\t# (change requires restart)\r\n"), std::string::npos);
    EXPECT_NE(conf.find("\r\nlisten_addresses = '*'\t\t\t# what IP address(es) to listen on;\r\n"), std::string::npos);
}

TEST_F(RealServer, DetectionReadsTheRealServiceCommandLine) {
    auto info = DetectedInstallInfo::Detect();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->InstallPath.value_or(L"(none)"), InstallDir());
    EXPECT_EQ(info->DataPath.value_or(L"(none)"), DataDir());
    EXPECT_EQ(_wcsicmp(info->ServiceAccount.value_or(L"(none)").c_str(), kAccount), 0)
        << Narrow(info->ServiceAccount.value_or(L"(none)"));
    EXPECT_EQ(info->DatabaseVersion, std::optional<std::int32_t>(15));
    ASSERT_TRUE(info->Version);
    EXPECT_EQ(info->Version->ToString(), L"17.12.0.1");
}

TEST_F(RealServer, SecondStartRefusesTheVersion15Database) {
    InstallerProcess installer;
    HWND window = installer.Window();
    ASSERT_NE(window, nullptr) << "the installer's window did not appear";
    EXPECT_EQ(VisibleMessage(window),
              L"Cannot install because the currently installed database version (15) is not compatible.")
        << Narrow(installer.DumpText());
    for (const auto& c : Descendants(window))
        if (c.className == L"Button") {
            EXPECT_FALSE(c.visible) << Narrow(c.text);
        }
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
}

TEST_F(RealServer, ReinstallOverTheRunningServerKeepsTheData) {
    ASSERT_EQ(WaitForLogin().exitCode, 0u);
    ProgramRun created = Query(
        "create table kept_rows (n integer primary key, note text); "
        "insert into kept_rows select g, 'row ' || g from generate_series(1, 1000) g");
    ASSERT_EQ(created.exitCode, 0u) << created;
    std::string startedBefore = Answer("select pg_postmaster_start_time()");
    std::wstring postgresExe = InstallDir() + L"\\postgres\\bin\\postgres.exe";
    fs::file_time_type writtenBefore = LastWrite(postgresExe);
    Sleep(1100);  // so a rewritten file's time differs

    // As the front end does it: a fresh detection, the fixed account, then the sequence.
    InstallMan man;
    man.InstallPath = InstallDir();
    man.DataPath = DataDir();
    man.ServiceAccount = kAccount;
    man.DetectedInfo = DetectedInstallInfo::Detect();
    ASSERT_EQ(man.DetectedInfo->DataPath.value_or(L""), DataDir());
    logPath_ = man.LogFilePath;
    ULONGLONG started = GetTickCount64();
    std::wstring result = InstallWithin(man, 15 * 60 * 1000);
    std::cout << "reinstall over the running server: " << (GetTickCount64() - started) / 1000.0 << " s\n";
    ASSERT_TRUE(man.Success);
    EXPECT_EQ(result, L"");

    // The log: stop first, the files written again, no registration or initdb, then the start.
    std::vector<std::wstring> log = ReadLines(man.LogFilePath);
    auto indexOf = [&log](const std::wstring& line) {
        auto at = std::find(log.begin(), log.end(), line);
        return at == log.end() ? -1 : static_cast<int>(at - log.begin());
    };
    int stopping = indexOf(L"Stopping VAVOZIRIZO service...");
    int stopped = indexOf(L"VAVOZIRIZO service stopped.");
    int written = indexOf(L"Writing " + postgresExe + L"...");
    int starting = indexOf(L"Starting VAVOZIRIZO service...");
    int startedLine = indexOf(L"VAVOZIRIZO service started.");
    EXPECT_GE(stopping, 0);
    EXPECT_GT(stopped, stopping);
    EXPECT_GT(written, stopped);
    EXPECT_GT(starting, written);
    EXPECT_GT(startedLine, starting);
    // Neither pg_ctl register nor initdb ran: the service and the database were found.
    for (const std::wstring& line : log) {
        EXPECT_EQ(line.rfind(L"ERROR: ", 0), std::wstring::npos) << Narrow(line);
        EXPECT_EQ(line.rfind(L"Executing process: ", 0), std::wstring::npos) << Narrow(line);
    }
    EXPECT_GT(LastWrite(postgresExe), writtenBefore);

    // The same server is back, restarted, with its rows.
    EXPECT_EQ(WaitForRunning().state, static_cast<DWORD>(SERVICE_RUNNING));
    ASSERT_EQ(WaitForLogin().exitCode, 0u);
    EXPECT_NE(Answer("select pg_postmaster_start_time()"), startedBefore);
    EXPECT_EQ(Answer("select count(*), sum(n), max(note) from kept_rows"), "1000\t500500\trow 999");
}

TEST_F(RealServer, InitdbWithTheInstallersArgumentsTrustsNoLogin) {
    // The installed initdb with the engine's own argument list, over a scratch directory and a
    // password file of its own: the pg_hba.conf that stands until the installer replaces it.
    wchar_t temp[MAX_PATH];
    fs::path scratch = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH, temp))) / L"tarnu initdb rules";
    std::error_code ec;
    fs::remove_all(scratch, ec);
    ASSERT_TRUE(fs::create_directories(scratch));
    const std::wstring passwordFile = (scratch / L"pw.txt").wstring();
    std::ofstream(fs::path(passwordFile), std::ios::binary) << "ScratchOnly0123456789abcdefghijk";
    const std::wstring data = (scratch / L"Data").wstring();
    std::vector<std::wstring> arguments;
    for (const InstallMan::ArgInfo& argument : InstallMan::InitdbArguments(data, passwordFile))
        arguments.push_back(argument.Value);

    ProgramRun initdb = ::Run(InstallDir() + L"\\postgres\\bin\\initdb.exe", arguments, 600000);
    ASSERT_EQ(initdb.exitCode, 0u) << initdb;
    EXPECT_EQ(initdb.errors.find("trust"), std::string::npos) << initdb.errors;

    // Every rule asks for the password: the method is the fourth field of a local rule and the
    // fifth of a host rule.
    const std::string hba = ReadBytes(data + L"\\pg_hba.conf");
    std::istringstream lines(hba);
    int rules = 0;
    std::cout << "the rules of initdb's own pg_hba.conf:\n";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.empty() || fields[0][0] == '#') continue;
        std::cout << "  " << Trimmed(line) << "\n";
        ++rules;
        ASSERT_GE(fields.size(), fields[0] == "local" ? 4u : 5u) << line;
        EXPECT_EQ(fields[0] == "local" ? fields[3] : fields[4], "scram-sha-256") << line;
    }
    EXPECT_GT(rules, 0) << hba;
    fs::remove_all(scratch, ec);
}

}  // namespace
