// Small helpers of the support library: command-line splitting, passwords and the password file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB {

class Util {
public:
    // ---- command-line splitting ------------------------------------------------------------
    // Splits a command line into words with CommandLineToArgvW.
    static std::vector<std::wstring> ParseCommandLine(const std::wstring& commandLine);

    // ---- passwords and the password file ---------------------------------------------------

};

}  // namespace Tarnu::TarnuDB
