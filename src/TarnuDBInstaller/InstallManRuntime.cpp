// The MSVC runtime step: runs the runtime's own installer that the package carries, then
// removes it from the install directory.
#include "InstallMan.h"

#include "async/errors.h"
#include "async/handles.h"
#include "async/threadpool.h"
#include "support/PathUtil.h"

#include <vector>

namespace Tarnu::TarnuDB::Installer {

namespace {

constexpr int kDeleteTries = 5;
constexpr DWORD kDeletePauseMs = 250;

bool IsFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// True when the file is gone afterwards; a file that is already gone counts as deleted.
bool TryDeleteFile(const std::wstring& path) noexcept {
    if (DeleteFileW(path.c_str())) return true;
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

Async::Task<void> InstallMan::InstallVcRedistAsync(Async::CancellationToken token) {
    std::wstring path = JoinPath(InstallPath, L"vc_redist.x64.exe");
    if (!IsFile(path)) co_return;

    Log(L"Installing MSVC runtime...");

    std::wstring commandLine = L"\"" + path + L"\" /install /quiet /norestart";
    std::vector<wchar_t> commandBuffer(commandLine.begin(), commandLine.end());
    commandBuffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ThrowIfFalse(CreateProcessW(nullptr, commandBuffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &startup, &info));
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);

    // Its exit code is not read: a failed runtime installation does not stop the install.
    Async::WaitForHandle exited(process.get(), token);
    co_await exited;

    for (int tries = 0; tries < kDeleteTries; ++tries) {
        if (TryDeleteFile(path)) break;
        Async::Delay pause(kDeletePauseMs, token);
        co_await pause;
    }
}

}  // namespace Tarnu::TarnuDB::Installer
