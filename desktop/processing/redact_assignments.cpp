#include "desktop/processing/redact_assignments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace kivo::work_notes {
namespace {

// Letters, digits, "_", "-" and ".": a table, since every byte of a text is asked about.
constexpr std::array<bool, 256> kNameChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                                             c == '.';
    return table;
}();

bool is_name_char(char c) {
    return kNameChars[static_cast<unsigned char>(c)];
}

bool is_separator(char c) {
    return c == '_' || c == '-' || c == '.';
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

char lower(char c) {
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A secret word closing a name, written without separators. `own_word` ones must stand as a word
// of their own ("db_pass", "dbPass", "PASS"), since inside a longer word they mean something else
// ("bypass", "oauth").
struct SecretWord {
    std::string_view letters;
    bool own_word;
};
constexpr std::array<SecretWord, 17> kSecretWords{{
    {"password", false},
    {"passwd", false},
    {"passphrase", false},
    {"secret", false},
    {"token", false},
    {"apikey", false},
    {"accesskey", false},
    {"secretkey", false},
    {"privatekey", false},
    {"signingkey", false},
    {"encryptionkey", false},
    {"credential", false},
    {"credentials", false},
    {"authorization", false},
    {"pass", true},
    {"pwd", true},
    {"auth", true},
}};

// Where the word boundary is before `name[at]`: the start, a separator, or a lower-to-upper step.
bool word_starts_at(std::string_view name, std::size_t at) {
    if (at == 0)
        return true;
    char before = name[at - 1];
    return is_separator(before) || (is_upper(name[at]) && !is_upper(before));
}

// How far an unquoted value runs.
enum class Reach {
    word,  // to white space: a flag's value on a command line, and a value after a heading
    line,  // to the end of the line, a comment or the closing quote: after a name as code writes it
    field,  // to ";" or a quote: one field of a connection string
};

// Whether `name=` (a name glued to "=") starts at `at`: another pair of a command line, a query
// string or a connection string, where the value before it ends.
bool pair_starts_at(std::string_view text, std::size_t at) {
    std::size_t j = at;
    while (j < text.size() && is_name_char(text[j]))
        ++j;
    return j > at && j < text.size() && text[j] == '=';
}

// The value's end in a one-word or one-field run starting at `start`. A word also ends at ";",
// "," and "&" that begins another `name=` pair (a query string), but not at "&" inside a password.
std::size_t unquoted_end(std::string_view text, std::size_t start, Reach reach) {
    std::size_t i = start;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n' || c == '\r' || c == ';')
            break;
        if (reach == Reach::field) {
            if (c == '"' || c == '\'')
                break;
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == ',' || c == '<')
            break;
        if (c == '&' && pair_starts_at(text, i + 1))
            break;
        ++i;
    }
    while (i > start && is_blank(text[i - 1]))
        --i;
    // Closing brackets and quotes that end a call or a literal around the value stay.
    while (i > start && std::string_view(")]}\"'`").find(text[i - 1]) != std::string_view::npos)
        --i;
    return i;
}

// The quote a name stands inside of on its line (`echo "PASSWORD=..." > .env`), or '\0'. An
// apostrophe inside a word ("don't") opens nothing.
char enclosing_quote(std::string_view text, std::size_t name_start) {
    std::size_t line_start = text.rfind('\n', name_start == 0 ? 0 : name_start - 1);
    line_start = line_start == std::string_view::npos || name_start == 0 ? 0 : line_start + 1;
    bool in_double = false;
    bool in_single = false;
    for (std::size_t i = line_start; i < name_start; ++i) {
        const char c = text[i];
        if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            const bool inside_word = i > line_start && i + 1 < text.size() &&
                                     is_name_char(text[i - 1]) && is_name_char(text[i + 1]);
            if (!inside_word)
                in_single = !in_single;
        }
    }
    return in_double ? '"' : in_single ? '\'' : '\0';
}

// Whether `text[at]` starts a word: the first character of the text or one after a blank.
bool at_word_start(std::string_view text, std::size_t at) {
    return at == 0 || is_blank(text[at - 1]);
}

// The end of a value after a name as code writes it: the whole rest of the line, whatever its
// words, up to a comment ("#", "//" or ";" at a word start), the quote the assignment sits in, a
// closing tag, a query string's or a connection string's next pair ("&page=2", ";Database=shop")
// or a statement's closing ";". A passphrase is words, often beginning with a common one, and may
// hold anything else, so only where the assignment is one part of a longer line (`one_of_several`:
// a command, a list of pairs, a flow mapping) do a flag, another `name=` pair and the next key of a
// flow mapping end it too.
std::size_t line_end(std::string_view text, std::size_t start, char quote, bool one_of_several) {
    std::size_t i = start;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == quote)
            break;
        const bool word_start = i > start && at_word_start(text, i);
        if (word_start && (c == '#' || c == ';' || text.substr(i).starts_with("//")))
            break;  // a comment
        if (text.substr(i).starts_with("</"))
            break;
        if (c == '&' && pair_starts_at(text, i + 1))
            break;  // ?token=...&page=2
        if (c == ';' || (c == ',' && one_of_several)) {
            std::size_t j = i + 1;
            while (j < text.size() && is_blank(text[j]))
                ++j;
            if (c == ';' && (j == text.size() || text[j] == '\n' || text[j] == '\r'))
                break;  // a statement's end
            if (j < text.size() && (text[j] == '"' || text[j] == '\''))
                ++j;
            std::size_t k = j;
            while (k < text.size() && is_name_char(text[k]))
                ++k;
            if (k < text.size() && (text[k] == '"' || text[k] == '\''))
                ++k;
            if (k > j && k < text.size() && (text[k] == '=' || (c == ',' && text[k] == ':')))
                break;  // Password=x;Database=shop, {password: x, user: alice}
        }
        if (one_of_several && is_blank(c) && i + 2 < text.size() && text[i + 1] == '-' &&
            (text[i + 2] == '-' || is_upper(text[i + 2]) ||
             (text[i + 2] >= 'a' && text[i + 2] <= 'z')))
            break;  // docker run -e PASSWORD=x -d postgres
        if (one_of_several && is_blank(c) && pair_starts_at(text, i + 1))
            break;  // host=db password=x dbname=shop
    }
    while (i > start && (is_blank(text[i - 1]) || text[i - 1] == ',' || text[i - 1] == ';'))
        --i;
    // A closing bracket or quote that the value did not open ends a call or literal around it.
    const std::string_view value = text.substr(start, i - start);
    const auto count = [&](char c) { return std::count(value.begin(), value.end(), c); };
    std::array<std::ptrdiff_t, 3> unopened{count(')') - count('('), count(']') - count('['),
                                           count('}') - count('{')};
    std::array<std::ptrdiff_t, 3> quotes{count('"'), count('\''), count('`')};
    while (i > start) {
        const std::size_t closer = std::string_view(")]}").find(text[i - 1]);
        const std::size_t quote_mark = std::string_view("\"'`").find(text[i - 1]);
        if (closer != std::string_view::npos && unopened[closer] > 0)
            --unopened[closer];
        else if (quote_mark != std::string_view::npos && quotes[quote_mark] % 2 == 1)
            --quotes[quote_mark];
        else
            break;
        --i;
        while (i > start && is_blank(text[i - 1]))
            --i;
    }
    return i;
}

// The end of a quoted value whose opening quote is at `open`, or npos when the line ends first.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n')
            return std::string_view::npos;
        if (c == '\\' && quote != '\'') {
            ++i;
            continue;
        }
        if (c == quote) {
            if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;  // '' inside a single-quoted YAML or SQL text
                continue;
            }
            return i;
        }
    }
    return std::string_view::npos;
}

// The value starting at `at` (blanks already skipped), or an empty range when there is none.
// `quote` is the quote the assignment sits in and `one_of_several` whether it is one part of a
// longer line, for a value that runs to the end of its line.
ByteRange value_at(std::string_view text, std::size_t at, Reach reach, char quote,
                   bool one_of_several) {
    if (at >= text.size())
        return {at, at};
    char c = text[at];
    if (c == '\n' || c == '\r' || c == '{' || c == '[' || c == '|' || c == '>')
        return {at, at};  // a nested object, a list or a block follows: not one value
    if (c == '"' || c == '\'' || c == '`') {
        std::size_t close = closing_quote(text, at);
        if (close == std::string_view::npos) {
            std::size_t end = text.find('\n', at);
            return {at + 1, end == std::string_view::npos ? text.size() : end};
        }
        return {at + 1, close};
    }
    if (reach == Reach::line)
        return {at, line_end(text, at, quote, one_of_several)};
    std::size_t end = unquoted_end(text, at, reach);
    // An authorization value names its scheme first ("Basic dXNlcjpwYXNz"): take the credential
    // after it too.
    std::string_view word = text.substr(at, end - at);
    std::string scheme;
    for (char ch : word)
        scheme += lower(ch);
    if ((scheme == "basic" || scheme == "bearer" || scheme == "digest" || scheme == "token") &&
        end < text.size() && is_blank(text[end])) {
        std::size_t next = end;
        while (next < text.size() && is_blank(text[next]))
            ++next;
        std::size_t after = unquoted_end(text, next, Reach::word);
        if (after > next)
            end = after;
    }
    return {at, end};
}

// A word of prose: letters (any script), with "'" or "-" inside, in lower case after its first
// letter or all in capitals, perhaps followed by sentence punctuation. A secret's value rarely
// reads so: it has digits or signs in it, or its letter case changes inside ("dXNlcjpwYXNz").
bool is_prose_word(std::string_view word) {
    while (!word.empty() && std::string_view(".,!?;:").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    if (word.empty())
        return false;
    bool lower_after_first = true;
    bool all_upper = true;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (static_cast<unsigned char>(c) >= 0x80)
            continue;  // a letter of another script
        if ((c == '\'' || c == '-') && i > 0 && i + 1 < word.size())
            continue;
        const bool upper = is_upper(c);
        if (!upper && !(c >= 'a' && c <= 'z'))
            return false;
        if (upper && i > 0)
            lower_after_first = false;
        if (!upper)
            all_upper = false;
    }
    return lower_after_first || all_upper;
}

// Whether a word follows `at` on the same line, past closing quotes or backticks, a comma and
// blanks: "The type is `token: string` now" goes on after "string".
bool more_words_after(std::string_view text, std::size_t at) {
    for (;;) {
        if (at < text.size() && std::string_view("\"'`").find(text[at]) != std::string_view::npos)
            ++at;
        else if (text.substr(at).starts_with("\u201d") || text.substr(at).starts_with("\u2019"))
            at += 3;  // ” and ’
        else
            break;
    }
    if (at < text.size() && text[at] == ',')
        ++at;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at < text.size() && (static_cast<unsigned char>(text[at]) >= 0x80 ||
                                (is_name_char(text[at]) && text[at] != '-' && text[at] != '.'));
}

// The words that carry a sentence rather than name a thing: articles, pronouns, auxiliaries,
// prepositions and conjunctions. A sentence that a heading opens ("Password: the reset mail ...",
// "Password: must be at least twelve characters") soon meets one.
bool is_function_word(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "a",      "all",     "also",  "an",    "and",     "any",    "are",   "as",    "at",
        "be",     "been",    "but",   "by",    "can",     "can't",  "could", "did",   "do",
        "does",   "don't",   "each",  "every", "for",     "from",   "had",   "has",   "have",
        "he",     "her",     "here",  "his",   "i",       "i'm",    "if",    "in",    "is",
        "isn't",  "it",      "it's",  "its",   "just",    "may",    "might", "must",  "my",
        "no",     "not",     "now",   "of",    "on",      "only",   "or",    "our",   "she",
        "should", "so",      "some",  "still", "that",    "that's", "the",   "their", "then",
        "there",  "there's", "these", "they",  "they're", "this",   "those", "to",    "until",
        "was",    "we",      "we're", "were",  "when",    "will",   "with",  "won't", "would",
        "you",    "you're",  "your",
    };
    while (!word.empty() && std::string_view(".,!?;:").find(word.back()) != std::string_view::npos)
        word.remove_suffix(1);
    if (word.empty() || word.size() > 8)
        return false;
    std::array<char, 8> letters{};
    for (std::size_t i = 0; i < word.size(); ++i)
        letters[i] = lower(word[i]);
    const std::string_view lowered(letters.data(), word.size());
    return std::find(std::begin(kWords), std::end(kWords), lowered) != std::end(kWords);
}

// The end of the word that starts at `start` (at the first blank or line end, at most `end`).
std::size_t word_end(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t i = start;
    while (i < end && !is_blank(text[i]))
        ++i;
    return i;
}

// Whether `text[value]`, the unquoted value after a name and its sign, is the start of a sentence
// rather than a value: words of prose that more words follow on the same line ("Auth: users can
// now sign in", "Access token = short lived, one hour at most").
bool starts_a_sentence(std::string_view text, ByteRange value) {
    if (!more_words_after(text, value.end))
        return false;
    std::size_t word_start = value.start;
    for (std::size_t i = value.start; i <= value.end; ++i) {
        if (i < value.end && !is_blank(text[i]))
            continue;
        if (i > word_start && !is_prose_word(text.substr(word_start, i - word_start)))
            return false;
        word_start = i + 1;
    }
    return true;
}

// A name that follows ";" is a connection-string field.
bool follows_semicolon(std::string_view text, std::size_t name_start) {
    std::size_t i = name_start;
    while (i > 0 && is_blank(text[i - 1]))
        --i;
    return i > 0 && text[i - 1] == ';';
}

// Whether only blanks stand before `at` on its line.
bool opens_its_line(std::string_view text, std::size_t at) {
    while (at > 0 && is_blank(text[at - 1]))
        --at;
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

// Where a name stands on its line, which tells a key from a word of a sentence.
enum class Standing {
    line_start,  // only blanks, a list marker ("- ", "* ") or "export " before it
    entry,       // after "{", "[" or "(", or after "," inside an open "{": a key or an argument
    sentence,    // after other words of its line
};

// An opening quote or backtick right before the name is looked past (`"PASSWORD=..."`,
// "`token: string`").
Standing standing_of(std::string_view text, std::size_t name_start) {
    std::size_t line_start = name_start;
    while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r')
        --line_start;
    std::string_view lead = text.substr(line_start, name_start - line_start);
    while (!lead.empty() && std::string_view("\"'`").find(lead.back()) != std::string_view::npos)
        lead.remove_suffix(1);
    while (!lead.empty() && is_blank(lead.back()))
        lead.remove_suffix(1);
    while (!lead.empty() && is_blank(lead.front()))
        lead.remove_prefix(1);
    if (lead.empty() || lead == "-" || lead == "*" || lead == "export")
        return Standing::line_start;
    const char last = lead.back();
    if (last == '{' || last == '[' || last == '(')
        return Standing::entry;
    if (last == ',' &&
        std::count(lead.begin(), lead.end(), '{') > std::count(lead.begin(), lead.end(), '}'))
        return Standing::entry;
    return Standing::sentence;
}

// The ordinary words that name the secret itself rather than a part of a program: in lower case
// before a colon at a line's start they are the key of a YAML or INI line ("password: ...",
// "secret: ..."), while the others open a commit message's or a changelog's line as its scope
// ("auth: fix token refresh race", "token: rename the expiry field", "pass: skip flaky test").
bool names_the_secret_itself(std::string_view letters) {
    return letters == "password" || letters == "passphrase" || letters == "secret";
}

// The secret words that ordinary writing also uses to name a subject, so a heading may start
// with them: "Password: must be at least twelve characters", "Auth: users can now sign in".
bool is_ordinary_word(std::string_view letters) {
    for (std::string_view word : {"password", "passphrase", "secret", "token", "auth",
                                  "authorization", "pass", "credential", "credentials"})
        if (letters == word)
            return true;
    return false;
}

// The ordinary words that head a line about a subject even before " = " ("Auth = the hardest part
// of the migration"); "Password = ..." and "Passphrase = ..." at a line's start are INI entries.
bool is_subject_word(std::string_view letters) {
    return is_ordinary_word(letters) && letters != "password" && letters != "passphrase";
}

// How a name is spelled: its letters lower-cased without separators, and whether the spelling
// itself says code wrote it (words joined by "_", "-" or ".", a lower-to-upper step inside, all
// capitals, or letters that are no ordinary word: "pwd", "passwd", "apikey").
struct Spelling {
    std::string letters;
    bool all_lower = true;
    bool as_code = false;
};

Spelling spelling_of(std::string_view name) {
    while (!name.empty() && is_separator(name.front()))
        name.remove_prefix(1);
    while (!name.empty() && is_separator(name.back()))
        name.remove_suffix(1);
    Spelling spelling;
    bool any_lower = false;
    bool camel = false;
    bool separated = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (is_separator(c)) {
            separated = true;
            continue;
        }
        if (is_upper(c)) {
            spelling.all_lower = false;
            camel = camel || (i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z');
        } else if (c >= 'a' && c <= 'z') {
            any_lower = true;
        }
        spelling.letters += lower(c);
    }
    const bool all_upper = !spelling.all_lower && !any_lower;
    spelling.as_code = separated || camel || (all_upper && spelling.letters.size() >= 2) ||
                       !is_ordinary_word(spelling.letters);
    return spelling;
}

// Whether the secret name `text[start, end)`, whose sign stands at `sign`, is written as code, so
// that its unquoted value is the rest of the line whatever its words: a quoted key, a spelling of
// code (`db_password`, `PASSWORD`, `clientSecret`, `pwd`), any name glued to "=", an INI line's
// name before "=" ("Passphrase = ..."), or an ordinary word in lower case glued to a colon where a
// key stands: an entry of a flow mapping ("{user: alice, token: ...}"), or the start of a line for
// the words that name the secret itself ("password: ..."). Anything else is prose: a heading that
// merely names a subject ("Password: must be at least twelve characters"), a commit message's
// scope ("auth: fix token refresh race") or a word inside a sentence ("Fixed the token: refresh
// now retries"), after which a sentence stays whole.
bool written_as_code(std::string_view text, std::size_t start, std::size_t end, std::size_t sign,
                     bool quoted_name, bool assigned, Standing standing) {
    if (quoted_name)
        return true;
    const Spelling spelling = spelling_of(text.substr(start, end - start));
    if (spelling.as_code)
        return true;
    const bool glued = sign == end;
    if (assigned)
        return glued || (opens_its_line(text, start) && !is_subject_word(spelling.letters));
    if (!glued || !spelling.all_lower)
        return false;
    switch (standing) {
        case Standing::entry:
            return true;
        case Standing::line_start:
            return names_the_secret_itself(spelling.letters);
        case Standing::sentence:
            return false;
    }
    return false;
}

// Whether a mysql, mysqldump or mysqladmin command (perhaps by its path) stands before `at` on
// its line.
bool mysql_command_before(std::string_view text, std::size_t at) {
    std::size_t line_start = at;
    while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r')
        --line_start;
    std::size_t i = line_start;
    while (i < at) {
        while (i < at && is_blank(text[i]))
            ++i;
        const std::size_t word_start = i;
        while (i < at && !is_blank(text[i]))
            ++i;
        std::string_view word = text.substr(word_start, i - word_start);
        while (!word.empty() &&
               std::string_view("\"'`($").find(word.front()) != std::string_view::npos)
            word.remove_prefix(1);
        if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
            word.remove_prefix(slash + 1);
        if (word == "mysql" || word == "mysqldump" || word == "mysqladmin")
            return true;
    }
    return false;
}

// The password the MySQL clients take glued to "-p" ("mysql -uroot -phunter2", "-p'my pass'"),
// when the name at `start` is such a flag; a bare "-p" asks for the password instead.
std::optional<ByteRange> glued_mysql_password(std::string_view text, std::size_t start) {
    const std::size_t at = start + 2;
    if (!text.substr(start).starts_with("-p") || (start > 0 && !is_blank(text[start - 1])) ||
        at >= text.size() || is_blank(text[at]) || text[at] == '\n' || text[at] == '\r' ||
        !mysql_command_before(text, start))
        return std::nullopt;
    if (text[at] == '"' || text[at] == '\'') {
        // Quoted: to the closing quote, or to the line's end when the quote is never closed.
        const std::size_t close = closing_quote(text, at);
        if (close != std::string_view::npos)
            return ByteRange{at + 1, close};
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        return end > at + 1 ? std::optional(ByteRange{at + 1, end}) : std::nullopt;
    }
    std::size_t end = at;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '\n' && text[end] != '\r')
        ++end;
    // Shell syntax around the command: "$(mysql -p...)", "`mysql -p...`".
    while (end > at && std::string_view(")`\"'").find(text[end - 1]) != std::string_view::npos)
        --end;
    if (end == at)
        return std::nullopt;
    return ByteRange{at, end};
}

}  // namespace

bool is_secret_name(std::string_view name) {
    while (!name.empty() && is_separator(name.front()))
        name.remove_prefix(1);  // "--password", "_token"
    if (name.empty() || name.size() > 80)
        return false;
    if (name == "PWD")
        return false;  // the shell's working folder
    // The name's letters without separators, lower-cased, with where each came from. Every word of
    // a text is asked about, so these live on the stack.
    std::array<char, 80> letter_buffer;
    std::array<std::uint8_t, 80> from;
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (is_separator(name[i]))
            continue;
        letter_buffer[count] = lower(name[i]);
        from[count++] = static_cast<std::uint8_t>(i);
    }
    const std::string_view letters(letter_buffer.data(), count);
    for (const SecretWord& word : kSecretWords) {
        if (letters.size() < word.letters.size() || !letters.ends_with(word.letters))
            continue;
        if (!word.own_word)
            return true;
        std::size_t first = letters.size() - word.letters.size();
        if (word_starts_at(name, from[first]))
            return true;
    }
    return false;
}

NameValue value_of_name(std::string_view text, std::size_t start, std::size_t end) {
    const NameValue none{std::nullopt, end};
    const std::string_view name = text.substr(start, end - start);
    // What follows the name is tested before the name itself: nearly every word of a text has
    // no operator after it, and that is cheaper to see than the name's secret words.
    const char before = start > 0 ? text[start - 1] : '\0';
    std::size_t at = end;
    // A quoted name ("password": ..., 'DB_PASSWORD', ...) closes its quote first.
    const bool quoted_name =
        (before == '"' || before == '\'') && at < text.size() && text[at] == before;
    if (quoted_name)
        ++at;
    std::size_t operator_at = at;
    while (operator_at < text.size() && is_blank(text[operator_at]))
        ++operator_at;
    // Nearly every word is followed by none of the forms below: told by one byte.
    const char next = operator_at < text.size() ? text[operator_at] : '\0';
    if (next != '=' && next != ':' && next != ',' && before != '<' && !name.starts_with("--") &&
        !name.starts_with("-p"))
        return none;
    if (name.starts_with("-p")) {
        if (const auto password = glued_mysql_password(text, start))
            return {*password, std::max(end, password->end)};
    }
    std::size_t value_start = std::string_view::npos;
    std::string_view rest = text.substr(operator_at);
    bool colon = false;
    bool assigned = false;  // "=" and its kin
    if (before == '<' && at < text.size() && text[at] == '>') {
        if (!is_secret_name(name))
            return none;
        // <password>value</password>; the scan goes on inside the value.
        std::size_t close = text.find('<', at + 1);
        if (close != std::string_view::npos && close > at + 1)
            return {ByteRange{at + 1, close}, end};
        return none;
    }
    if (rest.starts_with(":=") || rest.starts_with("=>") || rest.starts_with("==")) {
        value_start = operator_at + (rest.starts_with("===") ? 3 : 2);
        assigned = true;
    } else if (rest.starts_with("=")) {
        value_start = operator_at + 1;
        assigned = true;
    } else if (rest.starts_with(":") && !rest.starts_with("::") && !rest.starts_with(":/")) {
        value_start = operator_at + 1;
        colon = true;
    } else if (rest.starts_with(",") && quoted_name && start >= 2 &&
               text.substr(0, start - 1).find_last_not_of(" \t") != std::string_view::npos &&
               text[text.substr(0, start - 1).find_last_not_of(" \t")] == '(') {
        value_start = operator_at + 1;  // define('DB_PASSWORD', '...')
    } else if (name.starts_with("--") && operator_at > at && operator_at < text.size() &&
               text[operator_at] != '-' && text[operator_at] != '\n') {
        value_start = operator_at;  // --password value
    }
    if (value_start == std::string_view::npos || !is_secret_name(name))
        return none;
    while (value_start < text.size() && is_blank(text[value_start]))
        ++value_start;
    Reach reach = Reach::word;
    const Standing standing = standing_of(text, start);
    if (follows_semicolon(text, start))
        reach = Reach::field;
    else if ((colon || assigned) && !name.starts_with("--") &&
             written_as_code(text, start, end, operator_at, quoted_name, assigned, standing))
        reach = Reach::line;
    const char quote =
        reach == Reach::line ? enclosing_quote(text, quoted_name ? start - 1 : start) : '\0';
    ByteRange value = value_at(text, value_start, reach, quote, standing != Standing::line_start);
    if (value.end <= value.start)
        return none;
    const bool quoted_value =
        value_start < text.size() &&
        (text[value_start] == '"' || text[value_start] == '\'' || text[value_start] == '`');
    if (!quoted_value && reach == Reach::word && (colon || assigned) && !name.starts_with("--")) {
        // After a heading that merely names a subject, a sentence holds no value.
        const std::size_t first_end = word_end(text, value.start, value.end);
        if (is_function_word(text.substr(value.start, first_end - value.start)) &&
            more_words_after(text, first_end))
            return none;
        if (starts_a_sentence(text, value))
            return none;
    }
    return {value, std::max(end, value.end)};
}

std::vector<ByteRange> secret_assignment_values(std::string_view text) {
    // The names are the maximal runs of name characters from where reading stands. Only a name
    // followed (after a closing quote and blanks) by "=", ":", "," or ">", or one that starts
    // with "--", can have a value, so the scan looks for those signs and finds the name from
    // each, rather than stepping through every word of the text.
    static constexpr std::array<bool, 256> kSigns = [] {
        std::array<bool, 256> signs{};
        for (char c : std::string_view("=:,>-"))
            signs[static_cast<unsigned char>(c)] = true;
        return signs;
    }();
    std::vector<ByteRange> values;
    std::size_t reading = 0;  // names start at or after it
    for (std::size_t sign = 0; sign < text.size(); ++sign) {
        if (!kSigns[static_cast<unsigned char>(text[sign])])
            continue;
        std::size_t start = sign;
        std::size_t end = sign;
        if (text[sign] == '-') {
            // A name of its own that starts with "--", or a MySQL client's "-p".
            if (sign + 1 >= text.size() || (text[sign + 1] != '-' && text[sign + 1] != 'p') ||
                (sign > reading && is_name_char(text[sign - 1])))
                continue;
            while (end < text.size() && is_name_char(text[end]))
                ++end;
        } else {
            // The name the operator follows, past blanks and a closing quote.
            while (end > reading && is_blank(text[end - 1]))
                --end;
            if (end > reading && (text[end - 1] == '"' || text[end - 1] == '\''))
                --end;
            start = end;
            while (start > reading && is_name_char(text[start - 1]))
                --start;
            if (start == end)
                continue;
        }
        const NameValue found = value_of_name(text, start, end);
        if (found.value)
            values.push_back(*found.value);
        reading = std::max(reading, found.resume);
        if (reading > sign + 1)
            sign = reading - 1;
    }
    return values;
}

}  // namespace kivo::work_notes
