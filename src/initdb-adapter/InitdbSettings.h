// What the initdb adapter does with its command line and with the new cluster's postgresql.conf.
// Pure functions over text, so every rule is tested without a real initdb.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnu::InitdbAdapter {

// One server setting of a "-c name=value" (or "--set name=value") option, in UTF-8.
struct Setting {
    std::string Name;
    std::string Value;
    bool operator==(const Setting&) const = default;
};

struct AdapterArguments {
    // Every argument but the settings, in their order: what the real initdb gets.
    std::vector<std::wstring> PassOn;
    std::vector<Setting> Settings;
    // The cluster's folder as initdb takes it: -D, --pgdata, or the first operand.
    std::optional<std::wstring> DataDirectory;
    // -n or --no-clean: a failed run keeps what it made.
    bool NoClean = false;
    // Set when a setting has no "=" or holds a control character (which would break
    // postgresql.conf's lines): the message to print, without the program name.
    std::optional<std::wstring> Error;
};

// Reads the arguments as initdb's option parser does (bundled short options, an option's value
// attached or in the next word, "--" ending the options), taking out the settings.
AdapterArguments SplitArguments(const std::vector<std::wstring>& arguments);

// A value as postgresql.conf needs it: bare when it is a word (a letter, then letters and
// digits) or a number with an optional unit (digits, then letters); otherwise quoted, with
// quotes and backslashes doubled.
std::string FormatSettingValue(std::string_view value);

// The file with each setting applied in order: the first line that assigns the name (commented
// out or not; the name's letter case is ignored and the file's spelling kept) becomes
// "name = value", keeping its trailing comment at its column as 16's initdb does (tabs while the
// next tab stop does not pass the column, then blanks, at least one); a name that no line
// assigns is appended. Line endings stay as the file has them.
std::string ApplySettings(std::string_view conf, const std::vector<Setting>& settings);

}  // namespace Tarnu::InitdbAdapter
