#pragma once
// Values assigned to names that say they hold a secret: `PGPASSWORD=...`, `--token value`,
// `password: "..."`, `"client_secret": "..."`, `Password=...;` in a connection string,
// `<password>...</password>`. The token test only catches values that look random; these are
// caught whatever their characters, because the name says what they are.
//
// How far an unquoted value runs depends on how its name is written. After a name as code writes
// it (`db_password`, `PASSWORD`, `clientSecret`, `pwd`, a lower-case name glued to its sign as in
// "password:", a name opening an INI line before "=") the value is the rest of the line, up to a
// comment ("#", "//" or ";" at a word start) or the quote the assignment sits in, whatever its
// first word: passphrases are words ("PASSWORD=the quick brown fox"), and prose after such a name
// goes with the value. After an ordinary heading that merely names a subject ("Password: must be at
// least twelve characters", "Auth: users can now sign in", "Access token = short lived") a sentence
// holds no value, and a value is one word that does not read as prose ("Password: hunter2 for the
// staging box"). A quoted value is taken whole; a connection string's field runs to ";".

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/processing/redact_regex.h"

namespace kivo::work_notes {

// True when a name (an environment variable, key, flag or field) says it holds a secret:
// password, passwd, pwd, pass, passphrase, secret, token, api key, access key, secret key,
// private key, credentials, auth and authorization, in any case and with any of "_", "-", "."
// or camel case between words, as the name's last word.
bool is_secret_name(std::string_view name);

// The byte ranges of the values assigned to secret names in `text`, in order. A quoted value
// gives the range inside its quotes.
std::vector<ByteRange> secret_assignment_values(std::string_view text);

// One name of that scan: the value assigned to the name `text[start, end)` (a maximal run of
// letters, digits, "_", "-" and "." from where the scan stands), if any, and where the scan
// goes on (past the value it took, else `end`).
struct NameValue {
    std::optional<ByteRange> value;
    std::size_t resume = 0;
};
NameValue value_of_name(std::string_view text, std::size_t start, std::size_t end);

}  // namespace kivo::work_notes
