// Packs a payload folder into an install package: one brotli stream whose decoded bytes are
// the entry count (signed 32-bit, little-endian) and, per file, its name length (7-bit-encoded
// 32-bit), its relative name in UTF-8 with backslashes, its data length (7-bit-encoded 64-bit)
// and its bytes. Entries are sorted by name (bytewise), so the same folder gives the same package.
// A name that is not UTF-8, that Windows cannot hold as a file or that reaches a device there,
// and two files or folders whose names differ only in case, fail here, naming the files, rather
// than when the package is installed.
//
//   tarnu-package-builder [--quality Q] [--window W] <payload folder> <package file>
#include "PackageEntryNames.h"

#include <brotli/encode.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;  // UTF-8, backslash-separated
    fs::path path;
    uint64_t size;
};

class Encoder {
public:
    Encoder(std::FILE* out, int quality, int window, uint64_t sizeHint) : out_(out) {
        state_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state_) throw std::runtime_error("cannot create the brotli encoder");
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(window));
        BrotliEncoderSetParameter(state_, BROTLI_PARAM_SIZE_HINT,
                                  static_cast<uint32_t>(std::min<uint64_t>(sizeHint, 1u << 30)));
    }
    ~Encoder() { BrotliEncoderDestroyInstance(state_); }

    void Write(const void* data, size_t count) { Run(BROTLI_OPERATION_PROCESS, static_cast<const uint8_t*>(data), count); }
    void Finish() { Run(BROTLI_OPERATION_FINISH, nullptr, 0); }
    uint64_t Written() const { return written_; }

private:
    void Run(BrotliEncoderOperation op, const uint8_t* data, size_t count) {
        size_t availableIn = count;
        const uint8_t* nextIn = data;
        for (;;) {
            size_t availableOut = 0;
            if (!BrotliEncoderCompressStream(state_, op, &availableIn, &nextIn, &availableOut, nullptr, nullptr))
                throw std::runtime_error("brotli encoder failed");
            size_t size = 0;
            const uint8_t* output = BrotliEncoderTakeOutput(state_, &size);
            if (size > 0) {
                if (std::fwrite(output, 1, size, out_) != size) throw std::runtime_error("cannot write the package");
                written_ += size;
            }
            bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_) : availableIn == 0;
            if (done && !BrotliEncoderHasMoreOutput(state_)) return;
        }
    }

    BrotliEncoderState* state_;
    std::FILE* out_;
    uint64_t written_ = 0;
};

void Put7Bit(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>(value | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// True when the bytes are UTF-8 as the standard defines it: no stray continuation byte, no
// sequence cut short, no longer form than needed, no surrogate, nothing above U+10FFFF. The
// installer decodes every other sequence to U+FFFD, so two such names would become one.
bool IsUtf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        auto lead = static_cast<unsigned char>(text[at++]);
        if (lead < 0x80) continue;
        size_t following = 0;
        unsigned char lower = 0x80, upper = 0xBF;  // the range of the byte after the lead
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            if (lead == 0xE0) lower = 0xA0;  // a longer form than needed
            if (lead == 0xED) upper = 0x9F;  // a surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            if (lead == 0xF0) lower = 0x90;  // a longer form than needed
            if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
        } else {
            return false;  // a continuation byte, C0 or C1 (longer forms), F5 and up
        }
        if (text.size() - at < following) return false;
        for (; following > 0; --following, lower = 0x80, upper = 0xBF) {
            auto next = static_cast<unsigned char>(text[at++]);
            if (next < lower || next > upper) return false;
        }
    }
    return true;
}

// The name as Windows compares names, without regard to case: every character upper-cased by
// Unicode's simple mapping (the C.UTF-8 locale's, which main selects).
std::wstring UpperCase(const std::string& utf8) {
    std::wstring upper;
    std::mbstate_t state{};
    const char* at = utf8.data();
    const char* end = at + utf8.size();
    while (at < end) {
        wchar_t c = 0;
        size_t used = std::mbrtowc(&c, at, static_cast<size_t>(end - at), &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
            // Not UTF-8: the byte stands for itself, apart from every character.
            c = static_cast<wchar_t>(0x110000 + static_cast<unsigned char>(*at));
            used = 1;
            state = std::mbstate_t{};
        } else {
            c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
        }
        upper += c;
        at += used;
    }
    return upper;
}

// A file or folder of the payload, under the name that Windows would find it by.
struct Claim {
    std::string name;  // as spelled, backslash-separated
    fs::path path;
    const Entry* entry;  // the file itself, or the first file that brings the folder
    bool folder;
};

std::string Describe(const Claim& claim) {
    if (!claim.folder) return claim.path.string();
    return "the folder " + claim.path.string() + " (of " + claim.entry->path.string() + ")";
}

// Windows file names ignore case: of two files whose names differ only in case, the second
// would overwrite the first; two such folders would become one; and a file whose name is taken
// by a folder, or the other way round, could not be written.
void RefuseNamesThatDifferOnlyInCase(const fs::path& root, const std::vector<Entry>& entries) {
    std::map<std::wstring, Claim> claims;
    for (const Entry& e : entries) {
        fs::path relative = e.path.lexically_relative(root);
        Claim claim{"", root, &e, true};
        for (auto part = relative.begin(); part != relative.end(); ++part) {
            if (!claim.name.empty()) claim.name += '\\';
            claim.name += part->string();
            claim.path /= *part;
            claim.folder = std::next(part) != relative.end();
            auto [it, added] = claims.emplace(UpperCase(claim.name), claim);
            const Claim& earlier = it->second;
            if (added || (earlier.folder && claim.folder && earlier.name == claim.name)) continue;
            throw std::runtime_error("cannot be packed: " + Describe(claim) + " and " + Describe(earlier) +
                                     " differ only in case");
        }
    }
}

std::vector<Entry> Collect(const fs::path& root) {
    std::vector<Entry> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) throw std::runtime_error("not a regular file: " + it->path().string());
        fs::path relative = it->path().lexically_relative(root);
        std::string name;
        for (const fs::path& part : relative) {
            std::string segment = part.string();
            std::string_view fault = IsUtf8(segment)
                                         ? Tarnu::TarnuDB::PackageEntryNames::WindowsNameFault(std::string_view(segment))
                                         : "is not valid UTF-8";
            if (!fault.empty())
                throw std::runtime_error("cannot be packed: " + it->path().string() + ": the name \"" + segment + "\" " +
                                         std::string(fault));
            if (!name.empty()) name += '\\';
            name += segment;
        }
        entries.push_back(Entry{name, it->path(), static_cast<uint64_t>(it->file_size())});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    RefuseNamesThatDifferOnlyInCase(root, entries);
    if (entries.size() > 0x7FFFFFFFu) throw std::runtime_error("too many files");
    return entries;
}

int Usage() {
    std::cerr << "usage: tarnu-package-builder [--quality 0-11] [--window 10-24] <payload folder> <package file>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int quality = BROTLI_DEFAULT_QUALITY;
    int window = 22;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--quality" || arg == "--window") && i + 1 < argc) {
            int value = std::atoi(argv[++i]);
            (arg == "--quality" ? quality : window) = value;
        } else if (arg.rfind("--", 0) == 0) {
            return Usage();
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2 || quality < BROTLI_MIN_QUALITY || quality > BROTLI_MAX_QUALITY ||
        window < BROTLI_MIN_WINDOW_BITS || window > BROTLI_MAX_WINDOW_BITS)
        return Usage();
    // Names are compared in upper case as Windows compares them, which needs Unicode's case
    // mapping; glibc builds C.UTF-8 in.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) {
        std::cerr << "tarnu-package-builder: the C.UTF-8 locale is missing; names cannot be compared without case\n";
        return 1;
    }
    fs::path root = positional[0];
    fs::path output = positional[1];
    fs::path temporary = output;
    temporary += ".part";
    try {
        if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
        std::vector<Entry> entries = Collect(root);
        uint64_t total = 0;
        for (const Entry& e : entries) total += e.size;

        if (output.has_parent_path()) fs::create_directories(output.parent_path());
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(temporary.c_str(), "wb"), &std::fclose);
        if (!out) throw std::runtime_error("cannot create " + temporary.string() + ": " + std::strerror(errno));
        Encoder encoder(out.get(), quality, window, total + entries.size() * 64);

        uint32_t count = static_cast<uint32_t>(entries.size());
        uint8_t countBytes[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
        encoder.Write(countBytes, 4);
        std::vector<char> buffer(1 << 20);
        for (const Entry& e : entries) {
            std::string header;
            Put7Bit(header, e.name.size());
            header += e.name;
            Put7Bit(header, e.size);
            encoder.Write(header.data(), header.size());
            std::ifstream in(e.path, std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + e.path.string());
            uint64_t left = e.size;
            while (left > 0) {
                in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size())));
                std::streamsize got = in.gcount();
                if (got <= 0) throw std::runtime_error("file changed while being packed: " + e.path.string());
                encoder.Write(buffer.data(), static_cast<size_t>(got));
                left -= static_cast<uint64_t>(got);
            }
        }
        encoder.Finish();
        if (std::fflush(out.get()) != 0) throw std::runtime_error("cannot write the package");
        out.reset();
        fs::rename(temporary, output);
        std::cout << "package " << output.string() << ": " << entries.size() << " entries, " << total << " bytes, "
                  << encoder.Written() << " compressed (quality " << quality << ", window " << window << ")\n";
        return 0;
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        std::cerr << "tarnu-package-builder: " << e.what() << "\n";
        return 1;
    }
}
