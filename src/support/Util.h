// Small helpers of the support library: command-line splitting, passwords and the password file.
#pragma once

#include "async/handles.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <ranges>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB {

class Util {
public:
    // ---- command-line splitting ------------------------------------------------------------
    // Splits a command line into words with CommandLineToArgvW.
    static std::vector<std::wstring> ParseCommandLine(const std::wstring& commandLine);

    // ---- passwords and the password file ---------------------------------------------------
    // Fills the buffer with random bytes; fails with an error when the source reports one.
    using RandomSource = std::function<void(std::uint8_t* buffer, std::size_t size)>;
    // The lazy sequence of characters that CharRange yields.
    using CharSequence = std::ranges::transform_view<std::ranges::iota_view<std::int32_t, std::int32_t>,
                                                     wchar_t (*)(std::int32_t)>;

    // A new password of 32 characters from A-Z, a-z and 0-9, drawn from the system's
    // preferred cryptographic random-number generator.
    static std::wstring GeneratePassword();
    // The same draw over another random source (tests feed their own bytes here).
    static std::wstring GeneratePassword(const RandomSource& random);
    // The system's preferred generator (BCryptGenRandom), the source GeneratePassword uses.
    static void SystemRandom(std::uint8_t* buffer, std::size_t size);
    // The characters with the codes first..last, both included, in order.
    static CharSequence CharRange(std::uint16_t first, std::uint16_t last);
    // The character whose code is the low 16 bits of code.
    static wchar_t CharFromCode(std::int32_t code);
    // Opens a file for writing, created or truncated, with an access list that lets only its
    // owner read it; throws when the file cannot be opened or protected so.
    using ProtectedFileOpener = std::function<UniqueFile(const std::wstring& path)>;
    // Told the file's path and why it could not be protected, once it has been written without.
    using UnprotectedHandler = std::function<void(const std::wstring& path, std::exception_ptr reason)>;
    // Writes directory\pgpass.conf (created or truncated): the server's password-file line for
    // the role tarnudb on 127.0.0.1:5432, database postgres. UTF-8, no line break. Only SYSTEM,
    // Administrators and the running user may read it; when that cannot be arranged the file is
    // written all the same, with the folder's inherited access, and `unprotected` is told.
    // An empty opener means OpenOwnerOnly.
    static void WritePgPassFile(const std::wstring& directory, const std::wstring& password,
                                const UnprotectedHandler& unprotected = {},
                                const ProtectedFileOpener& openProtected = {});
    // The platform's ProtectedFileOpener.
    static UniqueFile OpenOwnerOnly(const std::wstring& path);

};

}  // namespace Tarnu::TarnuDB
