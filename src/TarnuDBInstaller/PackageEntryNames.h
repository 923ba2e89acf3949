// What Windows makes of one segment (a folder or file name) of a package entry's path. Shared by
// the extractor, which sees UTF-16 names, and the package builder, a host program that sees
// UTF-8 names, so that both refuse the same names. Plain C++: no Windows header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace Tarnu::TarnuDB::PackageEntryNames {

namespace Detail {

// The code unit as a number: UTF-8 bytes from 0x80 up are negative in a signed char.
template <class Char>
constexpr uint32_t Unit(Char c) noexcept {
    return static_cast<std::make_unsigned_t<Char>>(c);
}

template <class Char>
constexpr Char AsciiUpper(Char c) noexcept {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

template <class Char>
constexpr bool EqualsIgnoringAsciiCase(std::basic_string_view<Char> text, std::string_view upper) noexcept {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (AsciiUpper(text[i]) != static_cast<Char>(static_cast<unsigned char>(upper[i]))) return false;
    return true;
}

// True when the text is the number of a COM or LPT port: one digit from 1 to 9, or one of the
// superscripts ¹ ² ³ (U+00B9, U+00B2, U+00B3), which Windows takes as ports as well.
template <class Char>
constexpr bool IsPortNumber(std::basic_string_view<Char> text) noexcept {
    if (text.size() == 1 && text[0] >= Char('1') && text[0] <= Char('9')) return true;
    uint32_t superscript = 0;
    if constexpr (sizeof(Char) == 1) {
        // UTF-8: C2 B9, C2 B2, C2 B3.
        if (text.size() != 2 || Unit(text[0]) != 0xC2) return false;
        superscript = Unit(text[1]);
    } else {
        if (text.size() != 1) return false;
        superscript = Unit(text[0]);
    }
    return superscript == 0xB9 || superscript == 0xB2 || superscript == 0xB3;
}

}  // namespace Detail

// True when opening the segment reaches a device rather than a file: CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, COM¹-COM³, LPT¹-LPT³, CONIN$ or CONOUT$, in any case, also with an
// extension ("aux.h", "nul.tar.gz") and with blanks or dots after the device name ("nul .txt",
// "con."), which Windows drops.
template <class Char>
constexpr bool IsReservedDeviceName(std::basic_string_view<Char> segment) noexcept {
    std::basic_string_view<Char> stem = segment.substr(0, segment.find(Char('.')));
    while (!stem.empty() && stem.back() == Char(' ')) stem.remove_suffix(1);
    constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kDevices)
        if (Detail::EqualsIgnoringAsciiCase(stem, device)) return true;
    if (stem.size() > 3 && Detail::IsPortNumber(stem.substr(3)))
        return Detail::EqualsIgnoringAsciiCase(stem.substr(0, 3), "COM") ||
               Detail::EqualsIgnoringAsciiCase(stem.substr(0, 3), "LPT");
    return false;
}

// Why Windows cannot hold the segment as the name of a file or folder, or reaches something else
// through it; empty when it can. The reasons are ASCII, to be shown after the segment.
template <class Char>
constexpr std::string_view WindowsNameFault(std::basic_string_view<Char> segment) noexcept {
    if (segment.empty()) return "is empty";
    constexpr std::string_view kForbidden = "<>:\"|?*\\/";
    for (Char c : segment) {
        uint32_t unit = Detail::Unit(c);
        if (unit < 0x20) return "holds a control character";
        if (unit < 0x80 && kForbidden.find(static_cast<char>(unit)) != std::string_view::npos)
            return "holds one of the characters < > : \" | ? * \\ /";
    }
    if (segment.back() == Char('.') || segment.back() == Char(' ')) return "ends with a dot or a space";
    if (IsReservedDeviceName(segment)) return "is a device name";
    return {};
}

}  // namespace Tarnu::TarnuDB::PackageEntryNames
