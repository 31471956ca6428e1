#pragma once
// The one list of secret patterns every outgoing text is checked against, the tests that
// recognise random-looking tokens, and `scrub_secrets`, a small scrubber built from both.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/processing/redact.h"
#include "desktop/processing/redact_regex.h"

namespace kivo::work_notes {

struct SecretPattern {
    HitKind kind;
    const UnicodeRegex* regex;
};

// The six patterns in storage order: private_key, email, url_credentials, jwt, provider_token,
// long_hex. Compiled on the first call, then shared read-only.
const std::vector<SecretPattern>& secret_patterns();
// Their texts as written, before translation (for the test oracle).
std::vector<NamedPattern> secret_pattern_texts();

// One credential form of a known service: the vendor's published prefixes and what follows them.
// The provider_token pattern is built from this list and nothing else.
struct ProviderTokenForm {
    std::string_view service;
    std::string_view pattern;
};
const std::vector<ProviderTokenForm>& provider_token_forms();

// The randomness test: at least `min_length` characters, an ASCII digit and an ASCII letter, and
// a Shannon entropy of at least 3.5 bits per character.
bool entropy_ok(std::string_view text, std::size_t min_length);
// One word that looks like a token, key or password (as a whole, or by an embedded run).
bool looks_like_secret_token(std::string_view word);
// A host name with a known top-level domain followed by a path, left to the link pass.
bool looks_like_domain_path(std::string_view word);
// One candidate word (a run without white space) that is a high-entropy hit.
bool is_high_entropy_word(std::string_view word, bool link_pass);
// The candidate ranges (in order) that are high-entropy hits.
std::vector<ByteRange> high_entropy_spans(const std::vector<ByteRange>& candidates,
                                          std::string_view text, bool link_pass);

// Replaces secrets and token-like words by "‹redacted›", keeps the spacing, clips to 240
// characters and trims. For texts shown on screen outside Story sources.
std::string scrub_secrets(std::string_view text);

}  // namespace kivo::work_notes
