// Database initialisation: initdb over the data directory, the installer's pg_hba.conf, and the
// superuser's password in pgpass.conf. The password travels to initdb in a temporary file, never
// on a command line, and never reaches the log.
#include "InstallMan.h"
#include "EngineFiles.h"

#include "async/errors.h"
#include "async/handles.h"
#include "support/PathUtil.h"
#include "support/Util.h"

#include <exception>
#include <string_view>

namespace Tarnu::TarnuDB::Installer {

namespace {

// One rule: the role tarnudb from any IPv4 address, SCRAM-SHA-256. Columns at 0, 8, 24, 40, 64.
constexpr std::string_view kPgHbaConf =
    "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
    "host    all             tarnudb         0.0.0.0/0               scram-sha-256";
static_assert(kPgHbaConf.size() == 148);

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the root of a path: "C:\" (3), "C:" (2), "\\server\share\" or "\" (1); 0 when relative.
std::size_t RootLength(const std::wstring& path) {
    if (path.size() >= 2 && path[1] == L':') return (path.size() >= 3 && IsSeparator(path[2])) ? 3 : 2;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share\ : the root ends after the share's separator.
        std::size_t i = 2;
        for (int segments = 0; segments < 2 && i < path.size(); ++segments) {
            while (i < path.size() && !IsSeparator(path[i])) ++i;
            if (i < path.size()) ++i;
        }
        return i;
    }
    return (!path.empty() && IsSeparator(path[0])) ? 1 : 0;
}

// The path without its last segment and the separators before it, with backslashes only; a
// segment directly below a root gives the root itself.
std::wstring ParentDirectory(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    std::size_t root = RootLength(path);
    std::size_t end = path.size();
    while (end > root && path[end - 1] != L'\\') --end;  // drop the last segment
    while (end > root && path[end - 1] == L'\\') --end;  // and the separators before it
    if (end <= root) {
        if (path.size() <= root) throw ArgumentError(L"path", L"The data directory has no parent directory.");
        return path.substr(0, root);
    }
    return path.substr(0, end);
}

struct TempPasswordFile {
    std::wstring Path;
    UniqueFile File;
};

// A new, empty file with a random name; create-new, so an existing file is never reused.
TempPasswordFile CreateTempPasswordFile() {
    std::wstring folder = TempFolder();
    for (int attempt = 0;; ++attempt) {
        std::uint8_t random[8];
        Util::SystemRandom(random, sizeof random);
        wchar_t name[40];
        swprintf(name, 40, L"tarnudb_pw_%02x%02x%02x%02x%02x%02x%02x%02x.tmp", random[0], random[1], random[2],
                 random[3], random[4], random[5], random[6], random[7]);
        TempPasswordFile temp{folder + name, {}};
        temp.File.reset(CreateFileW(temp.Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (temp.File) return temp;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt >= 9) throw Win32Error(error);
    }
}

void WriteAll(HANDLE file, std::string_view bytes) {
    DWORD written = 0;
    ThrowIfFalse(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    if (written != bytes.size()) throw IoError(L"The file was written only in part.");
}

void WriteNewFile(const std::wstring& path, std::string_view bytes) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) ThrowLastError();
    WriteAll(file.get(), bytes);
}

void DeleteIfPresent(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw Win32Error(error, L"Cannot delete the temporary password file " + path + L": " + Win32Error::SystemMessage(error));
}

// One line, whatever line breaks a failure's description carries.
std::wstring OnOneLine(std::wstring text) {
    for (std::size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;) text.replace(at, 2, L" ");
    return text;
}

// The first thing that goes wrong decides how the operation ends; each later failure goes to
// the log, so that a clean-up failing after an earlier failure is not lost.
class Outcome {
public:
    explicit Outcome(InstallMan& man) : man_(man) {}

    // initdb exited with a code other than 0; its lines are in the log already.
    void InitdbFailed() noexcept { decided_ = true; }

    void Fail(std::exception_ptr failure) noexcept {
        if (!decided_) {
            decided_ = true;
            first_ = failure;
            return;
        }
        try {
            man_.LogError(DescribeException(failure));
        } catch (...) {
            // The log itself failed: the first failure still ends the operation.
        }
    }

    void ThrowFirst() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    InstallMan& man_;
    bool decided_ = false;
    std::exception_ptr first_;
};

std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ThrowIfFalse(GetComputerNameW(name, &size));
    return std::wstring(name, size);
}

}  // namespace

std::vector<InstallMan::ArgInfo> InstallMan::InitdbArguments(const std::wstring& dataPath,
                                                             const std::wstring& passwordFile) {
    return {
        {L"--encoding=UTF8", false},
        {L"--locale-provider=icu", false},
        {L"--icu-locale=en-US.utf8", false},
        {L"-c", false},
        {L"max_connections=500", false},
        {L"-c", false},
        {L"listen_addresses=*", false},
        {L"-D", false},
        {dataPath, false},
        {L"-U", false},
        {L"tarnudb", false},
        {L"--pwfile=" + passwordFile, false},
        // Left to itself initdb trusts every local login, and its pg_hba.conf stands until ours
        // replaces it: should that never happen, the cluster still asks for the password.
        {L"--auth=scram-sha-256", false},
    };
}

Async::Task<std::optional<std::wstring>> InstallMan::InitializeDatabaseAsync(Async::CancellationToken token) {
    std::wstring password = Util::GeneratePassword();
    TempPasswordFile temp = CreateTempPasswordFile();

    // From here on the temporary file and the Everyone rule are taken away on every way out.
    Outcome outcome(*this);
    bool initdbSucceeded = false;
    try {
        std::string passwordBytes = WideToUtf8(password);
        WriteAll(temp.File.get(), passwordBytes);
        temp.File.reset();  // initdb opens it next

        CreateDirectoryTree(DataPath);
        AddTemporaryAcl(DataPath);

        std::wstring program = JoinPath(JoinPath(JoinPath(InstallPath, L"postgres"), L"bin"), L"initdb.exe");
        std::vector<ArgInfo> arguments = InitdbArguments(DataPath, temp.Path);
        Async::Task<ProcessExit> run = RunProcessToExitAsync(program, arguments, token);
        ProcessExit initdb = co_await std::move(run);
        // A failed log line after initdb's exit is reported at the end, like any later failure:
        // a cluster that initdb made still gets its pg_hba.conf and its pgpass.conf.
        if (initdb.ExitLineFailure) outcome.Fail(initdb.ExitLineFailure);
        if (initdb.ExitCode == 0) {
            initdbSucceeded = true;
            WriteNewFile(JoinPath(DataPath, L"pg_hba.conf"), kPgHbaConf);
        } else {
            outcome.InitdbFailed();
        }
    } catch (...) {
        outcome.Fail(std::current_exception());
    }

    // Both parts of the clean-up run even when one fails.
    temp.File.reset();
    try {
        DeleteIfPresent(temp.Path);
    } catch (...) {
        outcome.Fail(std::current_exception());
    }
    try {
        RemoveTemporaryAcl(DataPath);
    } catch (...) {
        outcome.Fail(std::current_exception());
    }

    // Once initdb has made the cluster, pgpass.conf is the only record of its superuser's
    // password: it is written whatever went wrong since.
    if (initdbSucceeded) {
        try {
            Util::UnprotectedHandler unprotected = [this](const std::wstring& path, std::exception_ptr reason) {
                Log(L"Could not restrict " + path + L" to its owner (" + OnOneLine(DescribeException(reason)) +
                    L"); it is readable by the users of its folder.");
            };
            Util::WritePgPassFile(ParentDirectory(DataPath), password, unprotected, PgPassFileOpener);
        } catch (...) {
            outcome.Fail(std::current_exception());
        }
    }
    outcome.ThrowFirst();

    if (!initdbSucceeded) co_return std::nullopt;
    co_return L"Host=" + ComputerName() + L"; Port=5432; Database=postgres; User=tarnudb; Password=" + password;
}

}  // namespace Tarnu::TarnuDB::Installer
