/*
 * Turns free text into text with secrets, links, paths and listed words replaced by marks. The
 * normalised input is cut into pieces, and one sweep after another replaces parts of the pieces
 * that are still open. A replaced part is closed to later sweeps, so the order of the sweeps
 * decides which kind claims a stretch that several finders would match. At the end the pieces are
 * joined, and the hit counts and the marked spans are taken from them in the same walk.
 */
#include "desktop/work_notes/redact.h"

#include <array>
#include <functional>

#include "desktop/work_notes/normalise.h"
#include "desktop/work_notes/redact_paths.h"
#include "desktop/work_notes/redact_secrets.h"
#include "desktop/work_notes/redact_unicode.h"
#include "desktop/work_notes/redact_words.h"

namespace kivo::work_notes {

namespace {

// One stretch of the working text: open (not yet replaced) or redacted.
struct Piece {
    std::string text;
    bool open = true;
    std::optional<HitKind> kind;  // none for an open piece and for a mark already in the input
    // Set when the piece's place in the output must be reported in RedactionResult::spans. This is
    // independent of `kind`, which feeds only the counts.
    bool marked = false;
};

Piece open_piece(std::string_view text) { return Piece{std::string(text), true, std::nullopt, false}; }

struct Replacement {
    ByteRange range;
    std::string text;
    HitKind kind;
    bool marked;
};

using Finder = std::function<std::vector<Replacement>(std::string_view)>;

// The pass driver: every open piece goes to the finder; the ranges it gives are taken in order,
// skipping empty ones and ones that start inside the last range taken; the text between ranges
// stays open. Redacted pieces are carried over untouched, so no pass ever sees them again.
void sweep(std::vector<Piece>& pieces, const Finder& finder) {
    std::vector<Piece> out;
    out.reserve(pieces.size());
    for (Piece& piece : pieces) {
        if (!piece.open) {
            out.push_back(std::move(piece));
            continue;
        }
        std::vector<Replacement> found = finder(piece.text);
        if (found.empty()) {
            out.push_back(std::move(piece));
            continue;
        }
        // The view points into piece.text, so on this path the piece must not be moved from before
        // the loop over the ranges ends.
        std::string_view text = piece.text;
        std::size_t last_end = 0;
        for (Replacement& r : found) {
            // With ranges [2,5), [4,7) and [5,8) over ten bytes, the second is dropped because 4 <
            // 5 and the third is taken because 5 is not. The result is open 0-2, two redacted
            // pieces, open 8-10. A finder must give its ranges in ascending order, since one that
            // comes late is dropped in the same way.
            if (r.range.end <= r.range.start || r.range.start < last_end)
                continue;
            if (r.range.start > last_end)
                out.push_back(open_piece(text.substr(last_end, r.range.start - last_end)));
            out.push_back({std::move(r.text), false, r.kind, r.marked});
            last_end = r.range.end;
        }
        if (last_end < text.size())
            out.push_back(open_piece(text.substr(last_end)));
    }
    pieces = std::move(out);
}

// A finder that replaces every range by one fixed mark.
Finder replace_all(std::function<std::vector<ByteRange>(std::string_view)> ranges,
                   std::string_view mark, HitKind kind, bool marked) {
    // `mark` is captured as a view, not as a copy, so the text behind it must outlive the finder.
    // The marks passed in this file are named constants.
    return [ranges = std::move(ranges), mark, kind, marked](std::string_view text) {
        std::vector<Replacement> out;
        for (const ByteRange& range : ranges(text))
            out.push_back({range, std::string(mark), kind, marked});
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
    // A mark that does not occur stays at npos and is never searched for again.
    for (std::size_t m = 0; m < kMarks.size(); ++m)
        next[m] = text.find(kMarks[m]);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t best = std::string_view::npos;
        std::size_t which = 0;
        for (std::size_t m = 0; m < kMarks.size(); ++m) {
            // A stored position falls behind `pos` when its mark has just been consumed, and only
            // then is the search repeated from `pos`.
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
        // Without a kind, a mark that came with the input is not counted as a new hit, so
        // redacting a text twice does not count its old marks again.
        pieces.push_back({std::string(kMarks[which]), false, std::nullopt, kMarks[which] == kClientMark});
        pos = best + kMarks[which].size();
    }
    if (pos < text.size())
        pieces.push_back(open_piece(text.substr(pos)));
    return pieces;
}

// Gives the byte ranges between white space, end exclusive: "ab  cd" yields {0,2} and {4,6}. It
// steps by whole decoded characters, so a range never begins or ends inside one.
std::vector<ByteRange> non_space_runs(std::string_view text) {
    std::vector<ByteRange> runs;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        bool space = is_white_space(d.c);
        if (space && start != std::string_view::npos) {
            runs.push_back({start, pos});
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += d.length;
    }
    // A run that reaches the end of the text has no space after it to close it, so it is closed
    // here.
    if (start != std::string_view::npos)
        runs.push_back({start, text.size()});
    return runs;
}

// A kind without an entry in secret_patterns() ends the process, so a missing pattern cannot turn
// into a pass that silently finds nothing. Each secret kind listed in redact_text therefore needs
// an entry there.
const UnicodeRegex& secret_regex(HitKind kind) {
    for (const SecretPattern& pattern : secret_patterns())
        if (pattern.kind == kind)
            return *pattern.regex;
    std::abort();
}

}  // namespace

// These names become the keys of RedactionResult::counts, so changing one changes what readers of
// the counts have to look up.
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

// With `mark_all` every replacement made here is reported as a span; without it only client marks
// are, both new ones and those already in the input. `project_root` matters only for the text that
// replaces a home path.
RedactionResult redact_text(std::string_view input, const RedactionContext& context,
                            std::optional<std::string_view> project_root, bool mark_all) {
    // All byte ranges below refer to this normalised text, not to `input`, so normalising has to
    // come before the cutting.
    std::string normalised = normalize_for_redaction(input);
    std::vector<Piece> pieces = split_at_markers(normalised);

    // Secrets, in the engine's order: credentials inside a URL are caught before the e-mail form.
    for (HitKind kind : {HitKind::private_key, HitKind::url_credentials, HitKind::jwt,
                         HitKind::provider_token, HitKind::long_hex, HitKind::email}) {
        const UnicodeRegex& regex = secret_regex(kind);
        sweep(pieces, replace_all([&regex](std::string_view t) { return regex.find_all(t); },
                                  kRedactedMark, kind, mark_all));
    }
    sweep(pieces, replace_all(
                      [](std::string_view t) {
                          return high_entropy_spans(non_space_runs(t), t, /*link_pass=*/true);
                      },
                      kRedactedMark, HitKind::high_entropy, mark_all));

    sweep(pieces, replace_all(find_link_spans, kLinkMark, HitKind::link, mark_all));
    sweep(pieces, replace_all(find_domain_link_spans, kLinkMark, HitKind::link, mark_all));

    // The replacement depends on the path that was matched, so this pass builds its own list where
    // the others use replace_all with one fixed mark.
    sweep(pieces, [&](std::string_view t) {
        std::vector<Replacement> out;
        for (const ByteRange& range : find_home_path_spans(t))
            out.push_back({range,
                           home_path_replacement(t.substr(range.start, range.end - range.start),
                                                 context, project_root),
                           HitKind::home_path, mark_all});
        return out;
    });
    // `keep_code_paths` switches off only these two passes; home paths and home tokens are
    // replaced either way.
    if (!context.keep_code_paths) {
        sweep(pieces, replace_all(find_absolute_path_spans, kPathMark, HitKind::code_path, mark_all));
        sweep(pieces, replace_all(find_relative_path_spans, kPathMark, HitKind::code_path, mark_all));
    }
    sweep(pieces, replace_all(
                      [&context](std::string_view t) { return find_home_token_spans(t, context); },
                      kPathMark, HitKind::home_path, mark_all));

    if (!context.index.empty()) {
        // The word list runs last, so a listed word inside a secret, link or path that is already
        // replaced is neither matched nor counted.
        sweep(pieces, [&](std::string_view t) {
            std::vector<Replacement> out;
            for (const WordListHit& hit : find_word_list_hits(t, context)) {
                // A listed word with a replacement value takes that value. One without is blocked:
                // it becomes the client mark and is reported even when `mark_all` is false.
                if (*hit.value)
                    out.push_back({hit.range, **hit.value, HitKind::glossary_replace, mark_all});
                else
                    out.push_back({hit.range, std::string(kClientMark), HitKind::glossary_block, true});
            }
            return out;
        });
    }

    RedactionResult result;
    result.text.reserve(normalised.size());
    // Spans count UTF-16 units of the output text, not bytes. If one character outside the basic
    // plane and a space precede "[client]", the span is {3, 11}, while its byte offset would be 5.
    std::uint64_t position = 0;
    for (const Piece& piece : pieces) {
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
