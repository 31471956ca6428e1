#include "desktop/processing/normalise.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/huge_pages.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

constexpr int kMaxPercentPasses = 8;
constexpr char32_t kZeroWidthJoiner = 0x200D;

bool has_non_ascii(std::string_view text) {
    for (unsigned char byte : text)
        if (byte >= 0x80)
            return true;
    return false;
}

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

// The NFKC form of one character when it is a single ASCII character, else 0. An ASCII character
// has no canonical decomposition, so NFKC gives one only when the compatibility decomposition
// already is that single character.
char fold_one(char32_t c) {
    icu::UnicodeString decomposition;
    if (!nfkc().getDecomposition(static_cast<UChar32>(c), decomposition) ||
        decomposition.length() != 1)
        return 0;
    UChar unit = decomposition.charAt(0);
    return unit < 0x80 ? static_cast<char>(unit) : 0;
}

// What step 1 asks of a character: its single ASCII form (fold_one) and whether it is a format
// character. Taken from ICU once for the characters below U+3000: most text outside ASCII is
// accented letters and punctuation from there, and asking ICU each time costs more than the rest
// of the step.
struct FoldAnswer {
    char folded = 0;
    bool format = false;
};
constexpr char32_t kFoldTableEnd = 0x3000;

FoldAnswer ask_icu(char32_t c) {
    return {fold_one(c), u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR};
}

FoldAnswer fold_answer(char32_t c) {
    static const std::array<FoldAnswer, kFoldTableEnd> table = [] {
        std::array<FoldAnswer, kFoldTableEnd> answers;
        for (char32_t k = 0; k < kFoldTableEnd; ++k)
            answers[k] = ask_icu(k);
        return answers;
    }();
    return c < kFoldTableEnd ? table[c] : ask_icu(c);
}

// End of the ASCII run that starts at `pos`: eight bytes at a time while none has its high bit.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
    while (pos + 8 <= text.size()) {
        std::uint64_t bytes;
        std::memcpy(&bytes, text.data() + pos, sizeof bytes);
        if ((bytes & 0x8080808080808080) != 0)
            break;
        pos += 8;
    }
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80)
        ++pos;
    return pos;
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

// Room for `size` bytes in `out`, on large pages when it is a long text.
void reserve_for(std::string& out, std::size_t size) {
    out.reserve(size);
    base::advise_huge_pages(out.data(), out.capacity());
}

std::string remove_format_chars(std::string_view text) {
    std::string out;
    reserve_for(out, text.size());
    char32_t before = 0;
    bool first = true;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t ascii_end = ascii_run_end(text, pos);
        if (ascii_end > pos) {
            out.append(text.substr(pos, ascii_end - pos));
            before = static_cast<unsigned char>(text[ascii_end - 1]);
            first = false;
            pos = ascii_end;
            continue;
        }
        Decoded d = decode_at(text, pos);
        bool keep = true;
        if (d.c >= 0x80 && u_charType(static_cast<UChar32>(d.c)) == U_FORMAT_CHAR) {
            keep = false;
            // A joiner between two non-ASCII characters that are not letters or digits (emoji
            // sequences) is part of the picture; every other format character hides something.
            if (d.c == kZeroWidthJoiner && !first && pos + d.length < text.size()) {
                char32_t after = decode_at(text, pos + d.length).c;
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
        if (text[pos] == '%' && pos + 2 < text.size()) {
            int high = hex_value(text[pos + 1]);
            int low = hex_value(text[pos + 2]);
            if (high >= 0 && low >= 0) {
                int value = high * 16 + low;
                if (value >= 0x21 && value <= 0x7E)
                    out.push_back(static_cast<char>(value));
                else
                    out.append(text.substr(pos, 3));
                pos += 3;
                continue;
            }
        }
        out.push_back(text[pos++]);
    }
    return out;
}

std::string decode_percent_escapes(std::string text) {
    for (int pass = 0; pass < kMaxPercentPasses; ++pass) {
        if (text.find('%') == std::string::npos)
            break;
        std::string next = decode_percent_once(text);
        if (next == text)
            break;
        text = std::move(next);
    }
    return text;
}

// Look-alike letters in a home or Users folder name right after a path separator. Only a letter
// run holding a non-ASCII character can qualify, so the scan jumps from one such character to the
// next and copies everything between.
void fold_lookalike_folders(std::string& in_out) {
    std::string_view text = in_out;
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = ascii_run_end(text, 0);
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!is_letter_or_mark(d.c)) {
            pos = ascii_run_end(text, pos + d.length);
            continue;
        }
        std::size_t run_start = pos;
        while (run_start > 0) {
            std::size_t prev = previous_char_start(text, run_start);
            if (!is_letter_or_mark(decode_at(text, prev).c))
                break;
            run_start = prev;
        }
        std::size_t run_end = pos;
        std::size_t chars = 0;
        for (std::size_t p = run_start; p < text.size();) {
            Decoded r = decode_at(text, p);
            if (!is_letter_or_mark(r.c))
                break;
            ++chars;
            p += r.length;
            run_end = p;
        }
        char before = run_start > 0 ? text[run_start - 1] : 0;
        if (run_start > 0 && (before == '-' || before == '/' || before == '\\') &&
            (chars == 4 || chars == 5)) {
            std::string skeleton = ascii_skeleton(text.substr(run_start, run_end - run_start));
            const char* folded = skeleton == "home"    ? "home"
                                 : skeleton == "users" ? "Users"
                                                       : nullptr;
            if (folded != nullptr) {
                out.append(text.substr(copied, run_start - copied));
                out += folded;
                copied = run_end;
            }
        }
        pos = ascii_run_end(text, run_end);
    }
    if (copied == 0)
        return;  // nothing folded: the text stays as it is, uncopied
    out.append(text.substr(copied));
    in_out = std::move(out);
}

// The look-alikes of the letters of "home" and "users": Greek, Cyrillic and Armenian code
// points that stand for a Latin letter (28 in all).
struct LookAlike {
    char letter;
    std::u32string_view code_points;
};
constexpr LookAlike kLookAlikes[] = {
    {'e', U"\u0395\u03B5\u0401\u0415\u0435\u0451"},
    {'h', U"\u0397\u041D\u043D\u04BA\u04BB\u0570"},
    {'m', U"\u039C\u041C\u043C"},
    {'o', U"\u039F\u03BF\u041E\u043E\u0585"},
    {'u', U"\u03C5\u0423\u0443\u054D\u057D"},
    {'s', U"\u0405\u0455"},
    {'r', U"\u0433"},
};

char lookalike_letter(char32_t c) {
    for (const LookAlike& entry : kLookAlikes)
        if (entry.code_points.find(c) != std::u32string_view::npos)
            return entry.letter;
    return '?';
}

// Step 1 into `out`. Most non-ASCII characters of real text (accented letters, dashes, emoji)
// have no ASCII form, so the text is only copied from the first character that folds. Answers
// whether the text holds a format character, which step 2 must then remove.
bool fold_into(std::string_view text, std::string& out) {
    bool format_chars = false;
    std::size_t copied = 0;
    out.clear();
    // Folding never lengthens the text.
    reserve_for(out, text.size());
    for (std::size_t pos = ascii_run_end(text, 0); pos < text.size();
         pos = ascii_run_end(text, pos)) {
        Decoded d = decode_at(text, pos);
        const FoldAnswer answer = fold_answer(d.c);
        const char folded = answer.folded;
        if (folded != 0) {
            out.append(text.substr(copied, pos - copied));
            out.push_back(folded);
            copied = pos + d.length;
        } else if (answer.format) {
            format_chars = true;
        }
        pos += d.length;
    }
    out.append(text.substr(copied));
    return format_chars;
}

}  // namespace

std::string fold_compat_to_ascii(std::string_view text) {
    std::string out;
    fold_into(text, out);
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

bool normalization_keeps(std::string_view text) {
    // ASCII is valid UTF-8, has nothing to fold, no format character and no look-alike folder.
    return !has_non_ascii(text) && text.find('%') == std::string_view::npos;
}

std::string normalize_for_redaction(std::string_view raw) {
    std::string text;
    if (is_valid_utf8(raw)) {
        if (!has_non_ascii(raw)) {
            reserve_for(text, raw.size());
            text.assign(raw);
        } else if (fold_into(raw, text))
            text = remove_format_chars(text);
    } else if (fold_into(repair_utf8(raw), text)) {
        text = remove_format_chars(text);
    }
    if (text.find('%') != std::string::npos)
        text = decode_percent_escapes(std::move(text));
    // A look-alike folder name needs a non-ASCII character; percent decoding only makes ASCII.
    if (has_non_ascii(text))
        fold_lookalike_folders(text);
    return text;
}

}  // namespace kivo::work_notes
