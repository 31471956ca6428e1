/*
 * Computes the hash of a note's text and keeps marked spans in step with the text they belong to.
 * Spans count UTF-16 units while the strings are UTF-8, so positions are converted here and never
 * taken from byte offsets.
 */
#include "desktop/work_notes/note_record_text.h"

#include <openssl/evp.h>

#include <cstdio>
#include <limits>

#include "base/unicode_text.h"

namespace kivo::work_notes {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string story_text_hash(std::string_view title, std::string_view body) {
    unsigned char digest[32];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, title.data(), title.size());
    // The line feed keeps the boundary in the hash: "ab" with "c" and "a" with "bc" give different
    // results.
    EVP_DigestUpdate(ctx, "\n", 1);
    EVP_DigestUpdate(ctx, body.data(), body.size());
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

bool has_client_mark(std::string_view text) {
    return text.find(kClientMark) != std::string_view::npos;
}

std::vector<Span> client_marker_spans(std::string_view text) {
    std::vector<Span> spans;
    std::uint64_t units = 0;
    std::size_t counted = 0;  // bytes already counted into `units`
    for (std::size_t at = text.find(kClientMark); at != std::string_view::npos;
         at = text.find(kClientMark, at + kClientMark.size())) {
        // Only the stretch since the last mark is measured, so the text is counted once. In "é
        // [client]" the mark starts at byte 3 but unit 2, giving the span 2 to 10.
        units += base::utf16_length(text.substr(counted, at - counted));
        counted = at;
        spans.push_back(Span{units, units + kClientMark.size()});
    }
    return spans;
}

bool clip_text_with_spans(std::string& text, std::vector<Span>& spans, std::size_t limit) {
    if (base::char_count(text) <= limit)
        return false;
    const std::size_t keep = limit == 0 ? 0 : limit - 1;
    const std::string_view kept = base::first_chars(text, keep);
    // Measured before text is replaced, because kept may point into the old bytes.
    const std::uint64_t units = base::utf16_length(kept);
    text = std::string(kept) + std::string(kEllipsis);
    // A span crossing the cut is dropped whole, not shortened. Cutting "abcdefg" to 5 leaves
    // "abcd…", so a span ending at 4 stays and one ending at 5 goes.
    std::erase_if(spans, [&](const Span& span) { return span.end > units; });
    return true;
}

}  // namespace kivo::work_notes
