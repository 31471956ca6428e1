#pragma once
// Values assigned to names that say they hold a secret: `PGPASSWORD=...`, `--token value`,
// `password: "..."`, `"client_secret": "..."`, `Password=...;` in a connection string,
// `<password>...</password>`. The token test only catches values that look random; these are
// caught whatever their characters, because the name says what they are.
//
// Prose is left whole. After a colon or "=" an unquoted value is one word, never the rest of its
// line ("pwd = letmein for now" takes "letmein"); a value with blanks in it is taken whole when
// quoted, or as a field of a connection string. A name and its sign that open a sentence
// ("Password: the reset mail now arrives", "Auth = the hardest part") hold no value. A name as
// code writes it (`password`, `api_key`, `clientSecret`) gives its value even when prose follows
// ("api_key: letmein please rotate"); a bare word that may only name a subject ("Auth:",
// "Secret:", "Token:") gives none when words of prose follow it.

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

// True when a secret name is one as code writes it, so what follows its sign is a value even when
// prose goes on after it: every secret name except the bare words "secret", "token", "auth",
// "authorization", "pass", "credential" and "credentials", which also head a line about a subject.
bool is_code_secret_name(std::string_view name);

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
