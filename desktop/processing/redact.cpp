#include "desktop/processing/redact.h"

#include <array>
#include <deque>
#include <functional>

#include <re2/re2.h>
#include <re2/set.h>

#include "desktop/processing/normalise.h"
#include "desktop/processing/redact_assignments.h"
#include "desktop/processing/redact_paths.h"
#include "desktop/processing/redact_secrets.h"
#include "desktop/processing/redact_unicode.h"
#include "desktop/processing/redact_words.h"

namespace kivo::work_notes {

namespace {

// One stretch of the working text: open (not yet replaced) or redacted. `text` views either the
// normalised input (open pieces, marks already in it) or a replacement owned by the call.
struct Piece {
    std::string_view text;
    bool open = true;
    std::optional<HitKind> kind;  // none for an open piece and for a mark already in the input
    bool marked = false;
};

Piece open_piece(std::string_view text) {
    return Piece{text, true, std::nullopt, false};
}

struct Replacement {
    ByteRange range;
    std::string_view text;  // must outlive the call: a fixed mark or a string in the call's arena
    HitKind kind;
    bool marked;
};

using Finder = std::function<std::vector<Replacement>(std::string_view)>;

// The working text of one call, with the pass driver: every open piece goes to the finder; the
// ranges it gives are taken in order, skipping empty ones and ones that start inside the last
// range taken; the text between ranges stays open. Redacted pieces are carried over untouched, so
// no pass ever sees them again.
class WorkingText {
  public:
    explicit WorkingText(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    void sweep(const Finder& finder) {
        // Most passes find nothing in most texts: the pieces are copied only from the first
        // replacement on.
        bool changed = false;
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            const Piece& piece = pieces_[p];
            if (!piece.open) {
                if (changed)
                    next_.push_back(piece);
                continue;
            }
            std::vector<Replacement> found = finder(piece.text);
            std::size_t last_end = 0;
            for (const Replacement& r : found) {
                if (r.range.end <= r.range.start || r.range.start < last_end)
                    continue;
                if (!changed) {
                    // Room to spare: the two buffers take turns, and one that must grow on
                    // every pass is fresh memory on every pass.
                    next_.clear();
                    next_.reserve(2 * pieces_.size() + 16);
                    next_.insert(next_.end(), pieces_.begin(),
                                 pieces_.begin() + static_cast<std::ptrdiff_t>(p));
                    changed = true;
                }
                if (r.range.start > last_end)
                    next_.push_back(
                        open_piece(piece.text.substr(last_end, r.range.start - last_end)));
                next_.push_back({r.text, false, r.kind, r.marked});
                last_end = r.range.end;
            }
            if (!changed)
                continue;
            if (last_end < piece.text.size())
                next_.push_back(open_piece(piece.text.substr(last_end)));
        }
        if (changed)
            pieces_.swap(next_);
    }

    // Keeps a replacement text alive for the rest of the call.
    std::string_view keep(std::string text) { return arena_.emplace_back(std::move(text)); }

    const std::vector<Piece>& pieces() const { return pieces_; }

  private:
    std::vector<Piece> pieces_;
    std::vector<Piece> next_;
    std::deque<std::string> arena_;
};

// A finder that replaces every range by one fixed mark.
Finder replace_all(std::function<std::vector<ByteRange>(std::string_view)> ranges,
                   std::string_view mark, HitKind kind, bool marked) {
    return [ranges = std::move(ranges), mark, kind, marked](std::string_view text) {
        const std::vector<ByteRange> found = ranges(text);
        std::vector<Replacement> out;
        out.reserve(found.size());
        for (const ByteRange& range : found)
            out.push_back({range, mark, kind, marked});
        return out;
    };
}

// Cuts the text at the marks already in it; "[client]" stays marked so a blocked term keeps
// showing on every later redaction.
std::vector<Piece> split_at_markers(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kMarks = {kRedactedMark, kClientMark,
                                                               kLinkMark, kPathMark};
    std::vector<Piece> pieces;
    // Next occurrence of each mark at or after the current position; refreshed only when passed,
    // so a text full of marks is still scanned once per mark.
    std::array<std::size_t, 4> next{};
    for (std::size_t m = 0; m < kMarks.size(); ++m)
        next[m] = text.find(kMarks[m]);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t best = std::string_view::npos;
        std::size_t which = 0;
        for (std::size_t m = 0; m < kMarks.size(); ++m) {
            if (next[m] != std::string_view::npos && next[m] < pos)
                next[m] = text.find(kMarks[m], pos);
            if (next[m] < best) {
                best = next[m];
                which = m;
            }
        }
        if (best == std::string_view::npos)
            break;
        if (best > pos)
            pieces.push_back(open_piece(text.substr(pos, best - pos)));
        pieces.push_back({kMarks[which], false, std::nullopt, kMarks[which] == kClientMark});
        pos = best + kMarks[which].size();
    }
    if (pos < text.size())
        pieces.push_back(open_piece(text.substr(pos)));
    return pieces;
}

// The high-entropy hits among the maximal runs of characters without the White_Space property.
// The runs are tested as they are found: most are short words, and a list of them all would cost
// more than the test. A run too short to be a token is not asked about at all.
std::vector<ByteRange> high_entropy_hits(std::string_view text) {
    static constexpr std::size_t kShortestToken = 12;  // is_high_entropy_word's least length
    std::vector<ByteRange> hits;
    std::size_t pos = 0;
    // The length of the White_Space character at `pos`, or 0 when there is none.
    auto white_space_length = [&text](std::size_t at) -> std::size_t {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80)
            return byte == ' ' || (byte >= 0x09 && byte <= 0x0D) ? 1 : 0;
        Decoded d = decode_at(text, at);
        return is_white_space(d.c) ? d.length : 0;
    };
    while (pos < text.size()) {
        if (std::size_t length = white_space_length(pos)) {
            pos += length;
            continue;
        }
        const std::size_t start = pos;
        for (;;) {
            // Printable ASCII, the bulk of a run, is told apart with one comparison.
            while (pos < text.size() && static_cast<unsigned char>(text[pos] - 0x21) < 0x5E)
                ++pos;
            if (pos >= text.size() || white_space_length(pos) != 0)
                break;
            auto byte = static_cast<unsigned char>(text[pos]);
            pos += byte < 0x80 ? 1 : decode_at(text, pos).length;
        }
        if (pos - start >= kShortestToken &&
            is_high_entropy_word(text.substr(start, pos - start), /*link_pass=*/true))
            hits.push_back({start, pos});
    }
    return hits;
}

const UnicodeRegex& secret_regex(HitKind kind) {
    for (const SecretPattern& pattern : secret_patterns())
        if (pattern.kind == kind)
            return *pattern.regex;
    std::abort();
}

// The regular expressions of the sweeps, in the order the passes run them.
enum SweepPattern : std::size_t {
    kPrivateKey,
    kUrlCredentials,
    kJwt,
    kProviderToken,
    kLongHex,
    kEmail,
    kLink,
    kDomainLink,
    kHomePath,
    kAbsolutePath,
    kRelativePath,
    kSweepPatterns
};

// One scan of the whole normalised text tells which sweep patterns can match anywhere in it; a
// pattern that cannot match the whole cannot match a piece of it, so its sweep is skipped. Most
// texts hold no secrets, and a sweep costs a scan of every open piece.
class SweepPrefilter {
  public:
    SweepPrefilter() : set_(options(), re2::RE2::UNANCHORED) {
        const LinkPathPatterns& paths = link_path_patterns();
        const std::array<const UnicodeRegex*, kSweepPatterns> regexes{
            &secret_regex(HitKind::private_key),
            &secret_regex(HitKind::url_credentials),
            &secret_regex(HitKind::jwt),
            &secret_regex(HitKind::provider_token),
            &secret_regex(HitKind::long_hex),
            &secret_regex(HitKind::email),
            &paths.link,
            &paths.domain_link,
            &paths.home_path,
            &paths.absolute_path,
            &paths.relative_path};
        for (std::size_t i = 0; i < kSweepPatterns; ++i) {
            const std::string& pattern = regexes[i]->without_boundaries();
            if (pattern.empty() || set_.Add(pattern, nullptr) != static_cast<int>(i))
                std::abort();  // the patterns are fixed: a programming error
        }
        if (!set_.Compile())
            std::abort();
    }

    std::array<bool, kSweepPatterns> may_match(std::string_view text) const {
        std::array<bool, kSweepPatterns> result{};
        std::vector<int> matched;
        re2::RE2::Set::ErrorInfo error;
        if (!set_.Match(re2::StringPiece(text.data(), text.size()), &matched, &error) &&
            error.kind != re2::RE2::Set::kNoError) {
            result.fill(true);  // the scan gave up (memory budget): search everything
            return result;
        }
        for (int i : matched)
            result[static_cast<std::size_t>(i)] = true;
        return result;
    }

  private:
    static re2::RE2::Options options() {
        re2::RE2::Options o;
        o.set_log_errors(false);
        o.set_max_mem(int64_t{32} << 20);
        return o;
    }
    re2::RE2::Set set_;
};

const SweepPrefilter& sweep_prefilter() {
    static const SweepPrefilter prefilter;
    return prefilter;
}

}  // namespace

std::string_view hit_kind_name(HitKind kind) {
    switch (kind) {
        case HitKind::private_key:
            return "private_key";
        case HitKind::url_credentials:
            return "url_credentials";
        case HitKind::jwt:
            return "jwt";
        case HitKind::provider_token:
            return "provider_token";
        case HitKind::long_hex:
            return "long_hex";
        case HitKind::email:
            return "email";
        case HitKind::high_entropy:
            return "high_entropy";
        case HitKind::link:
            return "link";
        case HitKind::home_path:
            return "home_path";
        case HitKind::code_path:
            return "code_path";
        case HitKind::glossary_replace:
            return "glossary_replace";
        case HitKind::glossary_block:
            return "glossary_block";
    }
    return "unknown";
}

RedactionResult redact_text(std::string_view input, const RedactionContext& context,
                            std::optional<std::string_view> project_root, bool mark_all) {
    const std::string normalised = normalize_for_redaction(input);
    WorkingText working(split_at_markers(normalised));

    const std::array<bool, kSweepPatterns> may_match = sweep_prefilter().may_match(normalised);

    // Secrets, in the engine's order: credentials inside a URL are caught before the e-mail form.
    const std::array<std::pair<HitKind, SweepPattern>, 6> secret_order{{
        {HitKind::private_key, kPrivateKey},
        {HitKind::url_credentials, kUrlCredentials},
        {HitKind::jwt, kJwt},
        {HitKind::provider_token, kProviderToken},
        {HitKind::long_hex, kLongHex},
        {HitKind::email, kEmail},
    }};
    for (const auto& [kind, pattern] : secret_order) {
        if (!may_match[pattern])
            continue;
        const UnicodeRegex& regex = secret_regex(kind);
        // E-mail addresses and URL credentials hold an "@" and never white space, so only the
        // words that hold one are searched.
        const bool at_sign = kind == HitKind::email || kind == HitKind::url_credentials;
        working.sweep(replace_all(
            [&regex, at_sign](std::string_view t) {
                return at_sign ? find_all_in_runs(regex, t, "@") : regex.find_all(t);
            },
            kRedactedMark, kind, mark_all));
    }
    // Values of names that say they hold a secret go whatever they look like; the token test
    // below only knows random-looking ones. They count with the random-looking tokens.
    working.sweep(
        replace_all(secret_assignment_values, kRedactedMark, HitKind::high_entropy, mark_all));
    working.sweep(replace_all(high_entropy_hits, kRedactedMark, HitKind::high_entropy, mark_all));

    if (may_match[kLink])
        working.sweep(replace_all(find_link_spans, kLinkMark, HitKind::link, mark_all));
    if (may_match[kDomainLink])
        working.sweep(replace_all(find_domain_link_spans, kLinkMark, HitKind::link, mark_all));

    if (may_match[kHomePath])
        working.sweep([&](std::string_view t) {
            std::vector<Replacement> out;
            for (const ByteRange& range : find_home_path_spans(t))
                out.push_back(
                    {range,
                     working.keep(home_path_replacement(
                         t.substr(range.start, range.end - range.start), context, project_root)),
                     HitKind::home_path, mark_all});
            return out;
        });
    if (!context.keep_code_paths) {
        if (may_match[kAbsolutePath])
            working.sweep(
                replace_all(find_absolute_path_spans, kPathMark, HitKind::code_path, mark_all));
        if (may_match[kRelativePath])
            working.sweep(
                replace_all(find_relative_path_spans, kPathMark, HitKind::code_path, mark_all));
    }
    working.sweep(
        replace_all([&context](std::string_view t) { return find_home_token_spans(t, context); },
                    kPathMark, HitKind::home_path, mark_all));

    if (!context.index.empty()) {
        WordListMatcher matcher(context, normalised.size());
        working.sweep([&](std::string_view t) {
            std::vector<Replacement> out;
            for (const WordListHit& hit : matcher.find_hits(t)) {
                if (*hit.value)
                    out.push_back({hit.range, **hit.value, HitKind::glossary_replace, mark_all});
                else
                    out.push_back({hit.range, kClientMark, HitKind::glossary_block, true});
            }
            return out;
        });
    }

    RedactionResult result;
    result.text.reserve(normalised.size());
    std::uint64_t position = 0;
    for (const Piece& piece : working.pieces()) {
        std::uint64_t length = utf16_length(piece.text);
        if (piece.marked)
            result.spans.push_back({position, position + length});
        if (piece.kind)
            ++result.counts[std::string(hit_kind_name(*piece.kind))];
        result.text += piece.text;
        position += length;
    }
    return result;
}

}  // namespace kivo::work_notes
