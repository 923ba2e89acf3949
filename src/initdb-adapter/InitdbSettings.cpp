/*
 * Splits the adapter's command line into the arguments passed on to the real initdb and the
 * -c/--set settings taken out, and rewrites postgresql.conf text with those settings.
 * SplitArguments walks the words once, noting no-clean, the data directory and the first malformed
 * setting. ApplySettings splits the text into lines that keep their own ends, then Apply either
 * rewrites the first line naming each setting, commented out or not, or appends a new line.
 * Settings are applied in order, so a later one for the same name rewrites the line an earlier one
 * wrote.
 */
#include "InitdbSettings.h"

#include "async/errors.h"
#include "support/ControlCharacters.h"

#include <algorithm>
#include <array>

namespace Tarnu::InitdbAdapter {

using TarnuDB::IsControlCharacter;

namespace {

// initdb 15's options that take a value; -c and --set are the ones taken out.
constexpr std::wstring_view kShortWithValue = L"ADELTUX";
// Long options whose value may come as the next word; each is matched whole against the text
// between "--" and any "=".
constexpr std::array<std::wstring_view, 19> kLongWithValue = {
    L"pgdata",     L"encoding",   L"locale",          L"lc-collate",  L"lc-ctype",           L"lc-messages",
    L"lc-monetary", L"lc-numeric", L"lc-time",        L"locale-provider", L"icu-locale",      L"text-search-config",
    L"auth",       L"auth-host",  L"auth-local",      L"pwfile",      L"username",           L"waldir",
    L"wal-segsize"};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return Lower(x) == Lower(y);
           });
}

// A value stays bare only as a letter followed by letters and digits, or as digits followed by
// letters, such as "128MB" (digits run to 3, letters to 5, which is the size). Anything else, such
// as "", "1.5", "-1" or "on off", gets quoted.
bool NeedsQuotes(std::string_view value) {
    if (value.empty()) return true;
    std::size_t i = 0;
    if (IsLetter(value[0])) {
        while (i < value.size() && (IsLetter(value[i]) || IsDigit(value[i]))) ++i;
        return i != value.size();
    }
    if (IsDigit(value[0])) {
        while (i < value.size() && IsDigit(value[i])) ++i;
        while (i < value.size() && IsLetter(value[i])) ++i;
        return i != value.size();
    }
    return true;
}

struct Line {
    std::string Text;
    std::string End;  // "\r\n", "\n", or empty for a last line without one
};

// "a\r\nb" gives {"a", "\r\n"} and {"b", ""}. Empty text gives no lines, and text ending in "\n"
// gives no empty last line.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.push_back({std::string(text.substr(start)), {}});
            break;
        }
        std::size_t end = feed > start && text[feed - 1] == '\r' ? feed - 1 : feed;
        lines.push_back({std::string(text.substr(start, end - start)), std::string(text.substr(end, feed + 1 - end))});
        start = feed + 1;
    }
    return lines;
}

// The column at which a character of the line stands, tabs stopping every 8 columns.
int Column(std::string_view line, std::size_t position) {
    int column = 0;
    // "ab\tc" at position 3: a and b reach column 2, and the tab jumps to 8.
    for (std::size_t i = 0; i < position; ++i) column = line[i] == '\t' ? column + 8 - column % 8 : column + 1;
    return column;
}

// Leading '#' and blanks are skipped, so a commented default such as "#shared_buffers = 128MB"
// matches and becomes active. The name must be followed, after optional blanks, by '=', so a
// longer name that merely starts with it is not matched.
void Apply(std::vector<Line>& lines, const Setting& setting, const std::string& lineEnd) {
    const std::string& name = setting.Name;
    for (Line& line : lines) {
        std::string_view text = line.Text;
        std::size_t at = 0;
        while (at < text.size() && (text[at] == '#' || IsSpace(text[at]))) ++at;
        if (text.size() - at < name.size() || !EqualIgnoringCase(text.substr(at, name.size()), name)) continue;
        std::size_t equals = at + name.size();
        while (equals < text.size() && IsSpace(text[equals])) ++equals;
        if (equals >= text.size() || text[equals] != '=') continue;

        // The name keeps the case it has in the file, and the leading '#' and indentation are
        // dropped.
        std::string replaced = std::string(text.substr(at, name.size())) + " = " + FormatSettingValue(setting.Value);
        std::size_t comment = text.rfind('#');
        if (comment != std::string_view::npos && comment > equals) {
            int newColumn = static_cast<int>(replaced.size());
            // The trailing comment keeps its old column, or sits one column past the new text when
            // that reaches it. For example, new text of 22 characters and a comment at column 40
            // gives tabs to 24, 32 and 40.
            int oldColumn = std::max(Column(text, comment), newColumn + 1);
            while (newColumn < oldColumn) {
                int nextTab = newColumn + 8 - newColumn % 8;
                if (nextTab <= oldColumn) {
                    replaced += '\t';
                    newColumn = nextTab;
                } else {
                    replaced += ' ';
                    ++newColumn;
                }
            }
            replaced += text.substr(comment);
        }
        line.Text = std::move(replaced);
        return;
    }
    // A last line without an end gets the file's line end first, so the appended line does not
    // join it.
    if (!lines.empty() && lines.back().End.empty()) lines.back().End = lineEnd;
    lines.push_back({name + " = " + FormatSettingValue(setting.Value), lineEnd});
}

}  // namespace

AdapterArguments SplitArguments(const std::vector<std::wstring>& arguments) {
    AdapterArguments out;
    std::optional<std::wstring> dataOption;
    std::optional<std::wstring> firstOperand;
    auto fail = [&out](std::wstring message) {
        if (!out.Error) out.Error = std::move(message);
    };
    auto addSetting = [&out, &fail](const std::wstring& text) {
        std::size_t equals = text.find(L'=');
        std::wstring name = text.substr(0, equals);
        // fail keeps only the first error, and the name is checked before the '=' so a bad name is
        // reported even without a value.
        if (std::any_of(name.begin(), name.end(), IsControlCharacter)) return fail(L"-c: a setting's name holds a control character");
        if (equals == std::wstring::npos) return fail(L"-c " + text + L" requires a value");
        std::wstring value = text.substr(equals + 1);
        if (std::any_of(value.begin(), value.end(), IsControlCharacter)) return fail(L"-c " + name + L": the value holds a control character");
        out.Settings.push_back({WideToUtf8(name), WideToUtf8(value)});
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& argument = arguments[i];
        bool hasNext = i + 1 < arguments.size();
        // Everything from "--" on, "--" included, goes through unchanged, and the word after it
        // counts as an operand.
        if (argument == L"--") {
            out.PassOn.insert(out.PassOn.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
            if (hasNext && !firstOperand) firstOperand = arguments[i + 1];
            break;
        }
        if (argument.size() > 2 && argument.starts_with(L"--")) {
            std::size_t equals = argument.find(L'=');
            std::wstring name = argument.substr(2, equals == std::wstring::npos ? std::wstring::npos : equals - 2);
            if ((name == L"no-clean" || name == L"noclean") && equals == std::wstring::npos) out.NoClean = true;
            // "--set=n=v" and "--set n=v" are taken out; a bare "--set" as the last word passes on
            // so initdb reports it.
            if (name == L"set" && (equals != std::wstring::npos || hasNext)) {
                addSetting(equals != std::wstring::npos ? argument.substr(equals + 1) : arguments[++i]);
                continue;
            }
            bool takesValue = std::find(kLongWithValue.begin(), kLongWithValue.end(), name) != kLongWithValue.end();
            out.PassOn.push_back(argument);
            // "--pgdata=dir" keeps its value inside the word, while "--pgdata dir" also passes on
            // the next word. An option not in the table passes on alone.
            if (takesValue && equals != std::wstring::npos) {
                if (name == L"pgdata") dataOption = argument.substr(equals + 1);
            } else if (takesValue && hasNext) {
                out.PassOn.push_back(arguments[++i]);
                if (name == L"pgdata") dataOption = arguments[i];
            }
            continue;
        }
        // A lone "-" or any word not starting with '-' is an operand.
        if (argument.size() < 2 || argument[0] != L'-') {
            out.PassOn.push_back(argument);
            if (!firstOperand) firstOperand = argument;
            continue;
        }
        // One word of short options: flags, then at most one option whose value is the rest of
        // the word or the next word.
        std::wstring kept = L"-";
        // "-nDdir" keeps n as a flag, then D takes the attached "dir" and passes "-nDdir" whole.
        // "-nc" followed by "a=b" passes "-n" and takes a=b out as a setting.
        for (std::size_t j = 1; j < argument.size(); ++j) {
            wchar_t option = argument[j];
            if (option == L'n') out.NoClean = true;
            if (option != L'c' && kShortWithValue.find(option) == std::wstring_view::npos) {
                kept += option;
                continue;
            }
            bool attached = j + 1 < argument.size();
            std::optional<std::wstring> value;
            if (attached) value = argument.substr(j + 1);
            else if (hasNext) value = arguments[i + 1];
            if (option == L'c') {
                if (kept.size() > 1) out.PassOn.push_back(kept);
                if (value) addSetting(*value);
                else out.PassOn.push_back(L"-c");  // no value: initdb itself reports it
            } else {
                out.PassOn.push_back(kept + argument.substr(j));
                if (value && !attached) out.PassOn.push_back(*value);
                if (option == L'D' && value) dataOption = value;
            }
            // A value taken from the next word must not be read again as an argument.
            if (value && !attached) ++i;
            kept = L"-";
            break;
        }
        if (kept.size() > 1) out.PassOn.push_back(kept);
    }
    // A -D or --pgdata value, the last one given, wins over the first operand.
    out.DataDirectory = dataOption ? dataOption : firstOperand;
    return out;
}

std::string FormatSettingValue(std::string_view value) {
    if (!NeedsQuotes(value)) return std::string(value);
    std::string quoted = "'";
    for (char c : value) {
        // Inside quotes a quote is doubled and a backslash is doubled, so "it's" becomes 'it''s'.
        if (c == '\'') quoted += "''";
        else if (c == '\\') quoted += "\\\\";
        else quoted += c;
    }
    return quoted + "'";
}

std::string ApplySettings(std::string_view conf, const std::vector<Setting>& settings) {
    std::vector<Line> lines = SplitLines(conf);
    // New lines take the first line end found in the file, or "\n" when no line has one.
    std::string lineEnd = "\n";
    for (const Line& line : lines) {
        if (!line.End.empty()) {
            lineEnd = line.End;
            break;
        }
    }
    for (const Setting& setting : settings) Apply(lines, setting, lineEnd);
    std::string out;
    out.reserve(conf.size() + 64 * settings.size());
    for (const Line& line : lines) out += line.Text + line.End;
    return out;
}

}  // namespace Tarnu::InitdbAdapter
