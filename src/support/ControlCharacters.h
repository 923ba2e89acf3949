// Which characters are control characters: one rule for the names the engine shows escaped and
// the settings the initdb adapter refuses.
#pragma once

namespace Tarnu::TarnuDB {

// Unicode's control characters: U+0000 to U+001F, U+007F and the C1 controls U+0080 to U+009F
// (among them U+0085, next line). A reader may end a line, or the whole text, at any of them.
constexpr bool IsControlCharacter(wchar_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace Tarnu::TarnuDB
