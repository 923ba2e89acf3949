/*
 * Splits a command line into words through CommandLineToArgvW, copies each into an owned string,
 * and frees the native array with LocalFree once done.
 */
#include "support/NativeApi.h"
#include "support/Util.h"

namespace Tarnu::TarnuDB {

std::vector<std::wstring> Util::ParseCommandLine(const std::wstring& commandLine) {
    std::int32_t count = 0;
    wchar_t** words = NativeApi::CommandLineToArgvW(commandLine.c_str(), &count);
    // A failed split gives an empty list, not an error.
    if (words == nullptr) return {};
    // The array is freed also when copying the words fails.
    struct FreeWords {
        wchar_t** words;
        ~FreeWords() { NativeApi::LocalFree(words); }
    } freeWords{words};
    std::vector<std::wstring> list;
    list.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (std::int32_t i = 0; i < count; ++i) list.emplace_back(words[i]);
    return list;
}

}  // namespace Tarnu::TarnuDB
