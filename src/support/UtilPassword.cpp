// Passwords of the database superuser and PostgreSQL's password file.
#include "support/Util.h"
#include "support/PathUtil.h"

#include "async/errors.h"
#include "async/handles.h"

#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>

namespace Tarnu::TarnuDB {

namespace {

constexpr std::size_t kPasswordLength = 32;
// One less than the smallest power of two that covers the alphabet: every index fits.
constexpr std::uint8_t kIndexMask = 63;
constexpr std::size_t kMaxRequest = 512;

// The password file holds the superuser's password in clear, so, as PostgreSQL asks of such a
// file, only its owner may read it: SYSTEM, Administrators and the user running the installer,
// with nothing inherited from the folder.
void RestrictToOwner(HANDLE file) {
    UniqueHandle token;
    ThrowIfFalse(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    ThrowIfFalse(GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size));
    UniqueLocalMemory<wchar_t*> userSid;
    ThrowIfFalse(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, userSid.put()));

    std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + std::wstring(userSid.get()) + L")";
    UniqueLocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    ThrowIfFalse(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, descriptor.put(), nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ThrowIfFalse(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    ThrowIfWin32(SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr));
}

}  // namespace

void Util::SystemRandom(std::uint8_t* buffer, std::size_t size) {
    NTSTATUS status = BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) throw Win32Error(LsaNtStatusToWinError(status));
}

std::wstring Util::GeneratePassword() { return GeneratePassword(&Util::SystemRandom); }

std::wstring Util::GeneratePassword(const RandomSource& random) {
    std::vector<wchar_t> alphabet;
    for (wchar_t c : CharRange(0x41, 0x5A)) alphabet.push_back(c);
    for (wchar_t c : CharRange(0x61, 0x7A)) alphabet.push_back(c);
    for (wchar_t c : CharRange(0x30, 0x39)) alphabet.push_back(c);

    // Rejection sampling on single bytes: the masked values 62 and 63 would favour the first
    // two letters, so they are thrown away. Two bytes per missing character make a second
    // request rare.
    std::wstring password;
    password.reserve(kPasswordLength);
    std::array<std::uint8_t, kMaxRequest> bytes;
    std::size_t request = kMaxRequest;
    while (password.size() < kPasswordLength) {
        request = std::min(request, 2 * (kPasswordLength - password.size()));
        random(bytes.data(), request);
        for (std::size_t i = 0; i < request && password.size() < kPasswordLength; ++i) {
            std::uint8_t v = bytes[i] & kIndexMask;
            if (v < alphabet.size()) password.push_back(alphabet[v]);
        }
    }
    SecureZeroMemory(bytes.data(), bytes.size());
    return password;
}

Util::CharSequence Util::CharRange(std::uint16_t first, std::uint16_t last) {
    std::int32_t count = static_cast<std::int32_t>(last) - static_cast<std::int32_t>(first) + 1;
    if (count < 0) throw ArgumentError(L"count", L"The range ends before it begins.");
    std::int32_t begin = first;
    return CharSequence(std::ranges::iota_view<std::int32_t, std::int32_t>(begin, begin + count), &Util::CharFromCode);
}

wchar_t Util::CharFromCode(std::int32_t code) { return static_cast<wchar_t>(static_cast<std::uint16_t>(code & 0xFFFF)); }

UniqueFile Util::OpenOwnerOnly(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) ThrowLastError();
    RestrictToOwner(file.get());
    return file;
}

void Util::WritePgPassFile(const std::wstring& directory, const std::wstring& password,
                           const UnprotectedHandler& unprotected, const ProtectedFileOpener& openProtected) {
    std::wstring path = JoinPath(directory, L"pgpass.conf");
    std::string content = "127.0.0.1:5432:postgres:tarnudb:" + WideToUtf8(password);
    // The password is the only record of the superuser's: a file the folder's users can read
    // is better than none, so a failed protection does not stop the write.
    UniqueFile file;
    std::exception_ptr protectionFailure;
    try {
        file = openProtected ? openProtected(path) : OpenOwnerOnly(path);
    } catch (...) {
        protectionFailure = std::current_exception();
    }
    if (!file) {
        file.reset(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) ThrowLastError();
    }
    DWORD written = 0;
    ThrowIfFalse(WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    if (written != content.size()) throw IoError(L"The password file was written only in part.");
    if (protectionFailure && unprotected) unprotected(path, protectionFailure);
}

}  // namespace Tarnu::TarnuDB
