#pragma once
// Values assigned to names that say they hold a secret: `PGPASSWORD=...`, `--token value`,
// `password: "..."`, `"client_secret": "..."`, `Password=...;` in a connection string,
// `<password>...</password>`, and the password a MySQL client takes glued to `-p`. The token test
// only catches values that look random; these are caught whatever their characters, because the
// name says what they are.
//
// How far an unquoted value runs depends on how its name is written and where it stands. After a
// name as code writes it (`db_password`, `PASSWORD`, `clientSecret`, `pwd`, any name glued to "=",
// a name opening an INI line before "=", "password:", "passphrase:" or "secret:" opening a line, a
// lower-case key of a flow mapping) the value is the rest of the line, up to a comment ("#", "//"
// or ";" at a word start) or the quote the assignment sits in, whatever its words: passphrases are
// words ("PASSWORD=the quick brown fox"), and prose after such a name goes with the value. Where the
// assignment is one part of a longer line (a command, a list of pairs, a flow mapping), a flag,
// another `name=` pair or the next key ends the value too.
//
// An ordinary word is prose where it does not stand as a key: a heading that merely names a
// subject ("Password: must be at least twelve characters", "Access token = short lived"), a
// commit message's scope opening a line ("auth: fix token refresh race") or a word inside a
// sentence ("Fixed the token: refresh now retries"). A sentence after it holds no value, and a
// value is one word that does not read as prose ("Password: hunter2 for the staging box"). A
// quoted value is taken whole; a connection string's field runs to ";".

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
