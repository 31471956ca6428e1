/*
 * Maps letter case in UTF-8 text: plain ASCII is handled byte by byte, and the rest goes through
 * ICU's UTF-16 strings and back. The two functions share no state.
 */
#include "desktop/processing/text_case.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/unicode_text.h"

namespace kivo::processing {

std::string lower_text(std::string_view text) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the test without the
    // cast.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; Turkish rules, for example,
    // would lower "I" to a dotless i.
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

std::string upper_first(std::string_view text) {
    if (text.empty())
        return {};
    // A length of 0 means no usable sequence at the start, and the text is returned unchanged.
    auto length = base::utf8_sequence_at(text, 0);
    if (length == 0)
        return std::string(text);
    auto first = text.substr(0, length);
    std::string out;
    if (length == 1) {
        char c = first[0];
        out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    } else {
        auto wide = icu::UnicodeString::fromUTF8(
            icu::StringPiece(first.data(), static_cast<int32_t>(first.size())));
        // The result can be longer than the input: "ß" becomes "SS".
        wide.toUpper(icu::Locale::getRoot());
        wide.toUTF8String(out);
    }
    out.append(text.substr(length));
    return out;
}

}  // namespace kivo::processing
