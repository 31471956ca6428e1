/*
 * Writes and reads the Exec value of a desktop entry, which carries two layers of escaping. For
 * writing, exec_argument quotes one argument and escape_entry_value then applies the file's
 * escaping; exec_arguments undoes both in the reverse order. For example, a$b becomes "a\$b" in
 * quotes and "a\\$b" in the file, and reads back as a$b.
 */
#include "platform/desktop_exec.h"

namespace kivo::platform {

namespace {

// The characters that make an argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside double quotes these take a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::optional<std::string> exec_argument(std::string_view argument) {
    bool quote = argument.empty();
    // Read as unsigned because, where char is signed, the bytes of UTF-8 letters would be negative
    // and be refused as control characters.
    for (unsigned char c : argument) {
        if (c < 0x20 || c == 0x7f)
            return std::nullopt;
        if (kReserved.find(static_cast<char>(c)) != std::string_view::npos)
            quote = true;
    }
    std::string out;
    if (quote)
        out += '"';
    for (char c : argument) {
        if (quote && kEscapedInQuotes.find(c) != std::string_view::npos)
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    if (quote)
        out += '"';
    return out;
}

std::string escape_entry_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::vector<std::string>> exec_arguments(std::string_view value) {
    // The file's escaping first: \s \n \t \r \\.
    std::string line;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            line += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's':
                line += ' ';
                break;
            case 'n':
                line += '\n';
                break;
            case 't':
                line += '\t';
                break;
            case 'r':
                line += '\r';
                break;
            case '\\':
                line += '\\';
                break;
            // An unknown escape keeps both of its characters.
            default:
                line += '\\';
                line += value[i];
        }
    }
    // Then the Exec quoting: words split on unquoted blanks, %% for a %.
    std::vector<std::string> arguments;
    std::string word;
    bool in_word = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < line.size() &&
                       kEscapedInQuotes.find(line[i + 1]) != std::string_view::npos) {
                word += line[++i];
            } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word)
                arguments.push_back(std::move(word));
            // A moved-from string has no specified content, so it is cleared before reuse.
            word.clear();
            in_word = false;
        } else if (c == '"') {
            // Setting in_word here makes "" count as an empty argument, which is how exec_argument
            // writes one. A quote may also open in the middle of a word: a"b c" gives the single
            // argument ab c.
            quoted = in_word = true;
        } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            word += line[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The line ended inside quotes, so the words found so far are discarded.
    if (quoted)
        return std::nullopt;
    if (in_word)
        arguments.push_back(std::move(word));
    return arguments;
}

}  // namespace kivo::platform
