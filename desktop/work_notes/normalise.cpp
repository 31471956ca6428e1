/*
 * Rewrites text so that redaction patterns for plain ASCII also match disguised spellings.
 * normalize_for_redaction repairs the UTF-8, folds compatibility characters, drops hidden format
 * characters, decodes percent escapes and finally restores look-alike home and Users folder names.
 * The order matters, because each step can reveal input for a later one. Text that is ASCII
 * throughout passes only through the repair and the percent decoding.
 */
#include "desktop/work_notes/normalise.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "desktop/work_notes/redact_unicode.h"

namespace kivo::work_notes {

namespace {

// Each pass removes one layer of escaping: "%252541" becomes "%2541", then "%41", then "A". The
// limit bounds the work on deeply nested input.
constexpr int kMaxPercentPasses = 8;
constexpr char32_t kZeroWidthJoiner = 0x200D;

bool has_non_ascii(std::string_view text) {
    for (unsigned char byte : text)
        if (byte >= 0x80)
            return true;
    return false;
}

// Looked up once and then shared. ICU owns the instance, so it must not be deleted. Without it no
// text could be folded, so the process stops.
const icu::Normalizer2& nfkc() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || n == nullptr)
            std::abort();
        return n;
    }();
    return *instance;
}

// The NFKC form of one character when it is a single ASCII character, else 0.
char fold_one(char32_t c) {
    // Full-width A (U+FF21) gives 'A'. The ligature U+FB01 becomes the two letters "fi", so it
    // gives 0 and the caller leaves it as it was.
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString source(static_cast<UChar32>(c));
    icu::UnicodeString folded = nfkc().normalize(source, status);
    if (U_FAILURE(status) || folded.length() != 1)
        return 0;
    UChar unit = folded.charAt(0);
    return unit < 0x80 ? static_cast<char>(unit) : 0;
}

bool is_letter_or_digit(char32_t c) {
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool is_letter_or_mark(char32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

std::string remove_format_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t before = 0;
    bool first = true;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        bool keep = true;
        // ASCII is excluded first, so the Unicode table is consulted only for other characters.
        if (d.c >= 0x80 && u_charType(static_cast<UChar32>(d.c)) == U_FORMAT_CHAR) {
            keep = false;
            // A joiner between two non-ASCII characters that are not letters or digits (emoji
            // sequences) is part of the picture; every other format character hides something.
            if (d.c == kZeroWidthJoiner && !first && pos + d.length < text.size()) {
                char32_t after = decode_at(text, pos + d.length).c;
                // Both neighbours must qualify: a joiner inside "pa" and "ss" is dropped because
                // 'a' is ASCII, while one between two emoji stays.
                keep = before >= 0x80 && !is_letter_or_digit(before) && after >= 0x80 &&
                       !is_letter_or_digit(after);
            }
        }
        if (keep)
            out.append(text.substr(pos, d.length));
        before = d.c;
        first = false;
        pos += d.length;
    }
    return out;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// One left-to-right pass; a character it produces is not looked at again in the same pass.
std::string decode_percent_once(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Both hex digits must be inside the text, so a "%" or "%4" at the very end is copied
        // unchanged.
        if (text[pos] == '%' && pos + 2 < text.size()) {
            int high = hex_value(text[pos + 1]);
            int low = hex_value(text[pos + 2]);
            if (high >= 0 && low >= 0) {
                int value = high * 16 + low;
                // Only visible ASCII is decoded: "%2F" becomes "/", but "%20", "%0A" and "%C3"
                // stay escaped. Decoding therefore adds no blanks, line breaks or broken UTF-8.
                if (value >= 0x21 && value <= 0x7E)
                    out.push_back(static_cast<char>(value));
                else
                    out.append(text.substr(pos, 3));
                pos += 3;
                continue;
            }
        }
        // After a percent sign without two hex digits only that sign is copied, so in "%%41" the
        // second one is still decoded and the result is "%A".
        out.push_back(text[pos++]);
    }
    return out;
}

std::string decode_percent_escapes(std::string text) {
    for (int pass = 0; pass < kMaxPercentPasses; ++pass) {
        if (text.find('%') == std::string::npos)
            break;
        std::string next = decode_percent_once(text);
        // Text such as "100%" or "%20" keeps its percent sign for good, so an unchanged pass has
        // to end the loop as well.
        if (next == text)
            break;
        text = std::move(next);
    }
    return text;
}

// Look-alike letters in a home or Users folder name right after a path separator.
std::string fold_lookalike_folders(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!is_letter_or_mark(d.c)) {
            out.append(text.substr(pos, d.length));
            pos += d.length;
            continue;
        }
        std::size_t run_start = pos;
        std::size_t chars = 0;
        bool non_ascii = false;
        // Takes the whole run of letters and marks, so a folder name is compared as a unit and not
        // as part of a longer word.
        while (pos < text.size()) {
            Decoded r = decode_at(text, pos);
            if (!is_letter_or_mark(r.c))
                break;
            non_ascii = non_ascii || r.c >= 0x80;
            ++chars;
            pos += r.length;
        }
        std::string_view run = text.substr(run_start, pos - run_start);
        // One byte is enough: the separators are ASCII, and no byte of a multi-byte UTF-8
        // character can equal them.
        char before = run_start > 0 ? text[run_start - 1] : 0;
        // The lengths are those of "home" and "users", counted in characters and not bytes.
        // "/home" with a Cyrillic o (U+043E) is rewritten, while a run that is pure ASCII, such as
        // "/HOME", is left as it is.
        if (run_start > 0 && (before == '-' || before == '/' || before == '\\') && non_ascii &&
            (chars == 4 || chars == 5)) {
            std::string skeleton = ascii_skeleton(run);
            if (skeleton == "home") {
                out += "home";
                continue;
            }
            if (skeleton == "users") {
                out += "Users";
                continue;
            }
        }
        out.append(run);
    }
    return out;
}

// Covers only the letters of "home" and "users", with capitals and small letters mapped alike. An
// unknown character becomes '?', which keeps the length of the skeleton and prevents a match.
char lookalike_letter(char32_t c) {
    switch (c) {
    case 0x0395: case 0x03B5: case 0x0401: case 0x0415: case 0x0435: case 0x0451:
        return 'e';
    case 0x0397: case 0x041D: case 0x043D: case 0x04BA: case 0x04BB: case 0x0570:
        return 'h';
    case 0x039C: case 0x041C: case 0x043C:
        return 'm';
    case 0x039F: case 0x03BF: case 0x041E: case 0x043E: case 0x0585:
        return 'o';
    case 0x03C5: case 0x0423: case 0x0443: case 0x054D: case 0x057D:
        return 'u';
    case 0x0405: case 0x0455:
        return 's';
    case 0x0433:
        return 'r';
    default:
        return '?';
    }
}

}  // namespace

std::string fold_compat_to_ascii(std::string_view text) {
    if (!has_non_ascii(text))
        return std::string(text);
    // Folds character by character instead of normalising the whole string, so characters without
    // a single ASCII form keep their original bytes.
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        char folded = d.c >= 0x80 ? fold_one(d.c) : 0;
        if (folded != 0)
            out.push_back(folded);
        else
            out.append(text.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

std::string ascii_skeleton(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (d.c < 0x80)
            out.push_back(d.c >= 'A' && d.c <= 'Z' ? static_cast<char>(d.c - 'A' + 'a')
                                                  : static_cast<char>(d.c));
        else
            out.push_back(lookalike_letter(d.c));
        pos += d.length;
    }
    return out;
}

std::string normalize_for_redaction(std::string_view raw) {
    std::string text = repair_utf8(raw);
    if (has_non_ascii(text)) {
        // Has to come before the percent decoding: a full-width percent sign (U+FF05) becomes "%"
        // here, and removing hidden characters closes up an escape that was split by one.
        text = fold_compat_to_ascii(text);
        text = remove_format_chars(text);
    }
    text = decode_percent_escapes(std::move(text));
    // A look-alike folder name needs a non-ASCII character; percent decoding only makes ASCII.
    if (has_non_ascii(text))
        text = fold_lookalike_folders(text);
    return text;
}

}  // namespace kivo::work_notes
