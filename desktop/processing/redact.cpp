#include "desktop/processing/redact.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/huge_pages.h"
#include "desktop/processing/normalise.h"
#include "desktop/processing/redact_assignments.h"
#include "desktop/processing/redact_paths.h"
#include "desktop/processing/redact_secrets.h"
#include "desktop/processing/redact_unicode.h"
#include "desktop/processing/redact_words.h"

namespace kivo::work_notes {

namespace {

// One stretch of the working text: open (not yet replaced) or redacted. `text` views either the
// normalised input (open pieces, marks already in it) or a replacement owned by the call. Kept to
// 24 bytes: a long text of many hits has millions of pieces, copied on every pass that changes it.
constexpr std::uint8_t kNotAHit = 0xFF;
static_assert(static_cast<int>(HitKind::glossary_block) < kNotAHit);
struct Piece {
    std::string_view text;
    bool open = true;
    bool marked = false;
    // The HitKind it counts as; kNotAHit for an open piece and for a mark already in the input.
    std::uint8_t kind = kNotAHit;
};

// A long text of many hits has millions of pieces: tens of megabytes, filled once per pass.
using Pieces = std::vector<Piece, base::HugePageAllocator<Piece>>;

Piece open_piece(std::string_view text) {
    return Piece{text, true, false, kNotAHit};
}

// `text` must outlive the call: a fixed mark or a string in the call's arena.
Piece redacted_piece(std::string_view text, HitKind kind, bool marked) {
    return Piece{text, false, marked, static_cast<std::uint8_t>(kind)};
}

ByteRange range_of(const ByteRange& range) {
    return range;
}

ByteRange range_of(const WordListHit& hit) {
    return hit.range;
}

// The working text of one call, with the pass driver: every open piece goes to the pass's finder;
// the ranges it gives are taken in order, skipping empty ones and ones that start inside the last
// range taken, each replaced by what the pass makes of it; the text between ranges stays open.
// Redacted pieces are carried over untouched, so no pass ever sees them again.
class WorkingText {
  public:
    explicit WorkingText(Pieces pieces) : pieces_(std::move(pieces)) {}

    // `find(text)` gives a vector of ranges or hits (see range_of); `replace(text, found)` the
    // redacted piece for one of them.
    template <typename Find, typename Replace>
    void sweep(Find&& find, Replace&& replace) {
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
            const auto found = find(piece.text);
            std::size_t last_end = 0;
            for (const auto& hit : found) {
                const ByteRange range = range_of(hit);
                if (range.end <= range.start || range.start < last_end)
                    continue;
                if (!changed) {
                    // Room to spare, and for every hit of this piece: the two buffers take turns,
                    // and one that must grow on every pass is fresh memory on every pass.
                    next_.clear();
                    next_.reserve(2 * (pieces_.size() + found.size()) + 16);
                    next_.insert(next_.end(), pieces_.begin(),
                                 pieces_.begin() + static_cast<std::ptrdiff_t>(p));
                    changed = true;
                }
                if (range.start > last_end)
                    next_.push_back(
                        open_piece(piece.text.substr(last_end, range.start - last_end)));
                next_.push_back(replace(piece.text, hit));
                last_end = range.end;
            }
            if (!changed)
                continue;
            if (last_end < piece.text.size())
                next_.push_back(open_piece(piece.text.substr(last_end)));
        }
        if (changed)
            pieces_.swap(next_);
    }

    // Replaces every range `find` gives by one fixed mark.
    template <typename Find>
    void sweep_to_mark(Find&& find, std::string_view mark, HitKind kind, bool marked) {
        sweep(std::forward<Find>(find), [mark, kind, marked](std::string_view, const ByteRange&) {
            return redacted_piece(mark, kind, marked);
        });
    }

    // Keeps a replacement text alive for the rest of the call.
    std::string_view keep(std::string text) {
        // A text that repeats one path gives the same replacement over and over: kept once.
        if (!arena_.empty() && arena_.back() == text)
            return arena_.back();
        return arena_.emplace_back(std::move(text));
    }

    const Pieces& pieces() const { return pieces_; }

  private:
    Pieces pieces_;
    Pieces next_;
    std::deque<std::string> arena_;
};

// Cuts the text at the marks already in it; "[client]" stays marked so a blocked term keeps
// showing on every later redaction.
Pieces split_at_markers(std::string_view text) {
    static constexpr std::array<std::string_view, 4> kMarks = {kRedactedMark, kClientMark,
                                                               kLinkMark, kPathMark};
    Pieces pieces;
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
        pieces.push_back({kMarks[which], false, kMarks[which] == kClientMark, kNotAHit});
        pos = best + kMarks[which].size();
    }
    if (pos < text.size())
        pieces.push_back(open_piece(text.substr(pos)));
    return pieces;
}

// How many of the eight bytes at `p` are printable ASCII (0x21 to 0x7F) before the first that is
// not; 8 when all are. Reads all eight: the caller makes sure they are there. Words are short, so
// the run's end is computed, not found byte by byte.
std::size_t printable_ascii_prefix(const char* p) {
    if constexpr (std::endian::native != std::endian::little) {
        std::size_t n = 0;
        while (n < 8 && static_cast<unsigned char>(p[n] - 0x21) < 0x5F)
            ++n;
        return n;
    } else {
        constexpr std::uint64_t kOnes = 0x0101010101010101;
        constexpr std::uint64_t kHighs = 0x8080808080808080;
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
        // Bytes below 0x21 and bytes from 0x80: the lowest flag is always a true one (a false
        // flag only follows a true one, through the borrow).
        const std::uint64_t flags = ((x - kOnes * 0x21) & ~x & kHighs) | (x & kHighs);
        return flags == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(flags)) / 8;
    }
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
            // Printable ASCII, the bulk of a run, eight bytes at a time, then one by one.
            while (pos + 8 <= text.size()) {
                const std::size_t printable = printable_ascii_prefix(text.data() + pos);
                pos += printable;
                if (printable < 8)
                    break;
            }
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
    // Most texts are plain ASCII, which normalisation leaves as it is: read in place, not copied.
    std::string normalised_copy;
    std::string_view normalised = input;
    if (!normalization_keeps(input)) {
        normalised_copy = normalize_for_redaction(input);
        normalised = normalised_copy;
    }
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
        working.sweep_to_mark(
            [&regex, at_sign](std::string_view t) {
                return at_sign ? find_all_in_runs(regex, t, "@") : regex.find_all(t);
            },
            kRedactedMark, kind, mark_all);
    }
    // Values of names that say they hold a secret go whatever they look like; the token test
    // below only knows random-looking ones. They count with the random-looking tokens.
    working.sweep_to_mark(secret_assignment_values, kRedactedMark, HitKind::high_entropy, mark_all);
    working.sweep_to_mark(high_entropy_hits, kRedactedMark, HitKind::high_entropy, mark_all);

    if (may_match[kLink])
        working.sweep_to_mark(find_link_spans, kLinkMark, HitKind::link, mark_all);
    if (may_match[kDomainLink])
        working.sweep_to_mark(find_domain_link_spans, kLinkMark, HitKind::link, mark_all);

    if (may_match[kHomePath])
        working.sweep(find_home_path_spans, [&](std::string_view t, const ByteRange& range) {
            return redacted_piece(
                working.keep(home_path_replacement(t.substr(range.start, range.end - range.start),
                                                   context, project_root)),
                HitKind::home_path, mark_all);
        });
    if (!context.keep_code_paths) {
        if (may_match[kAbsolutePath])
            working.sweep_to_mark(find_absolute_path_spans, kPathMark, HitKind::code_path,
                                  mark_all);
        if (may_match[kRelativePath])
            working.sweep_to_mark(find_relative_path_spans, kPathMark, HitKind::code_path,
                                  mark_all);
    }
    working.sweep_to_mark(HomeTokenFinder(context), kPathMark, HitKind::home_path, mark_all);

    if (!context.index.empty()) {
        WordListMatcher matcher(context, normalised.size());
        working.sweep(
            [&matcher](std::string_view t) { return matcher.find_hits(t); },
            [mark_all](std::string_view, const WordListHit& hit) {
                return *hit.value ? redacted_piece(**hit.value, HitKind::glossary_replace, mark_all)
                                  : redacted_piece(kClientMark, HitKind::glossary_block, true);
            });
    }

    RedactionResult result;
    result.text.reserve(normalised.size());
    base::advise_huge_pages(result.text.data(), result.text.capacity());
    const Pieces& pieces = working.pieces();
    result.spans.reserve(static_cast<std::size_t>(
        std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.marked; })));
    // Positions are counted only up to the last marked piece: most texts have none.
    const auto last_marked =
        std::find_if(pieces.rbegin(), pieces.rend(), [](const Piece& p) { return p.marked; });
    const std::size_t measured = static_cast<std::size_t>(pieces.rend() - last_marked);
    std::uint64_t position = 0;
    // Counted by kind first: a text may have millions of hits and only a dozen kinds.
    std::array<std::uint32_t, kNotAHit> counts{};
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const Piece& piece = pieces[p];
        if (p < measured) {
            const std::uint64_t length = utf16_length(piece.text);
            if (piece.marked)
                result.spans.push_back({position, position + length});
            position += length;
        }
        if (piece.kind != kNotAHit)
            ++counts[piece.kind];
        result.text += piece.text;
    }
    for (std::size_t kind = 0; kind < counts.size(); ++kind)
        if (counts[kind] > 0)
            result.counts[std::string(hit_kind_name(static_cast<HitKind>(kind)))] = counts[kind];
    return result;
}

}  // namespace kivo::work_notes
