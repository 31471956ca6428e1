#pragma once
// Values assigned to names that say they hold a secret: `PGPASSWORD=...`, `--token value`,
// `password: "..."`, `"client_secret": "..."`, `Password=...;` in a connection string,
// `<password>...</password>`. The token test only catches values that look random; these are
// caught whatever their characters, because the name says what they are. Prose is left whole:
// after a colon an unquoted value is one token, and words of prose that a sentence goes on after
// ("Auth: users can now sign in with SSO") are no value at all.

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
