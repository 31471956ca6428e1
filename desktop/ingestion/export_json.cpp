/*
 * Parses JSON on demand from a byte source, one 64 KiB buffer at a time and without building a
 * tree. The caller looks at the next value with peek(), then reads it, skips it or enters it;
 * inside a container it alternates next_key() or next_element() with handling one value until they
 * return false. first_ holds one flag per open container and so also gives the depth. Errors in
 * the text, an early end and failures of the source all leave as a thrown JsonStop.
 */
#include "desktop/ingestion/export_json.h"

#include "desktop/ingestion/export_entry_reader.h"
#include "base/unicode_text.h"

namespace kivo::ingestion {

namespace {

constexpr std::size_t kBuffer = 64 * 1024;

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns -1 for anything else, including the -1 that next_byte() gives at the end of input.
int hex_digit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

JsonPull::JsonPull(Source source) : source_(std::move(source)), buffer_(new char[kBuffer]) {}

void JsonPull::fail(std::string message) {
    throw JsonStop{std::move(message)};
}

void JsonPull::expected(std::string_view what) {
    fail("expected " + std::string(what));
}

// Called only when the buffer is used up, so overwriting it loses nothing. Asking this late also
// matters for a source such as ExportEntryReader, which counts repairs as it hands bytes out.
// After the end the source is not asked again.
bool JsonPull::refill() {
    if (at_end_)
        return false;
    auto got = source_(buffer_.get(), kBuffer);
    if (!got)
        fail(got.error());
    if (*got == 0) {
        at_end_ = true;
        return false;
    }
    pos_ = 0;
    end_ = *got;
    return true;
}

int JsonPull::peek_byte() {
    if (pos_ == end_ && !refill())
        return -1;
    // The cast keeps byte FF at 255, distinct from the -1 that means the end.
    return static_cast<unsigned char>(buffer_[pos_]);
}

int JsonPull::next_byte() {
    if (pos_ == end_ && !refill())
        return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
}

void JsonPull::skip_space() {
    for (;;) {
        if (pos_ == end_ && !refill())
            return;
        while (pos_ < end_ && is_space(static_cast<unsigned char>(buffer_[pos_])))
            ++pos_;
        if (pos_ < end_)
            return;
    }
}

// Judges by the first byte and does not consume it; whether the rest is well formed shows only
// when the value is read. On return that byte is still in the buffer, so begin_object() and
// begin_array() can simply step over it.
JsonPull::Kind JsonPull::peek() {
    skip_space();
    switch (peek_byte()) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't': case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::number;
    case -1: fail("the JSON ended early");
    default: fail("malformed JSON");
    }
}

// Allows 128 open containers and refuses the next. The new flag says that no comma is due before
// the first member.
void JsonPull::enter() {
    if (first_.size() >= static_cast<std::size_t>(kMaxJsonDepth))
        fail(std::string(kTooDeep));
    first_.push_back(true);
}

void JsonPull::begin_object() {
    if (peek() != Kind::object)
        expected("an object");
    ++pos_;
    enter();
}

void JsonPull::begin_array() {
    if (peek() != Kind::array)
        expected("an array");
    ++pos_;
    enter();
}

// Needs an open object whose previous value has been fully consumed. On the closing brace it
// leaves the object and returns false, with key unchanged.
bool JsonPull::next_key(std::string& key) {
    skip_space();
    int c = next_byte();
    if (c == '}') {
        first_.pop_back();
        return false;
    }
    if (!first_.back()) {
        if (c != ',')
            fail("malformed JSON");
        skip_space();
        // After a comma only a quote will do, so {"a":1,} fails here on the brace.
        c = next_byte();
    }
    first_.back() = false;
    if (c != '"')
        fail("malformed JSON");
    // Stepping back is always possible, since next_byte() has just taken the quote from this same
    // buffer.
    --pos_;  // read_string wants the quote
    key = read_string(kStringCutBytes);
    skip_space();
    if (next_byte() != ':')
        fail("malformed JSON");
    return true;
}

// On true the caller must read exactly one value. A trailing comma as in [1,] also returns true,
// and reading the value then fails on the bracket.
bool JsonPull::next_element() {
    skip_space();
    int c = peek_byte();
    if (c == ']') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (!first_.back()) {
        if (c != ',')
            fail("malformed JSON");
        ++pos_;
    }
    first_.back() = false;
    return true;
}

// Decodes a string and keeps at most max_chars characters, counted as code points. The rest is
// still read and checked, so parsing goes on after the closing quote: with a limit of 2, "aéb"
// gives "aé".
std::string JsonPull::read_string(std::size_t max_chars) {
    skip_space();
    if (next_byte() != '"')
        expected("a string");
    std::string out;
    std::size_t chars = 0;
    bool keeping = false;  // the character being copied is within the limit
    // An escape counts as one character however many bytes it decodes to.
    auto keep = [&](std::string_view bytes) {
        keeping = chars < max_chars;
        if (keeping) {
            out.append(bytes);
            ++chars;
        }
    };
    for (;;) {
        if (pos_ == end_ && !refill())
            fail("the JSON ended early");
        // Copy a run of plain bytes at once; a lead byte starts a character, continuation bytes
        // go with the character they belong to.
        // Fast path: a whole run of plain bytes whose characters all fit goes in one append.
        std::size_t stop = pos_, leads = 0;
        while (stop < end_) {
            const unsigned char c = static_cast<unsigned char>(buffer_[stop]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            // Bytes of the form 10xxxxxx continue a character, so they are not counted: "aé" is
            // three bytes but two characters.
            leads += (c & 0xC0) != 0x80;
            ++stop;
        }
        // The last condition covers a buffer that begins in the middle of a character: its
        // continuation bytes may be copied only if the lead byte was kept.
        if (stop > pos_ && chars + leads <= max_chars &&
            (keeping || (static_cast<unsigned char>(buffer_[pos_]) & 0xC0) != 0x80)) {
            out.append(buffer_.get() + pos_, stop - pos_);
            chars += leads;
            if (leads)
                keeping = true;
            pos_ = stop;
        }
        // Goes byte by byte when the run does not fit whole. After the fast path it ends at once.
        while (pos_ < end_) {
            const unsigned char c = static_cast<unsigned char>(buffer_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            if ((c & 0xC0) != 0x80) {
                keeping = chars < max_chars;
                if (keeping)
                    ++chars;
            }
            if (keeping)
                out.push_back(static_cast<char>(c));
            ++pos_;
        }
        // The run reached the end of the buffer and the string may go on in the next one; keeping
        // carries over.
        if (pos_ == end_)
            continue;
        const int c = next_byte();
        if (c == '"')
            break;
        // Only a raw control character can get here.
        if (c != '\\')
            fail("malformed JSON");
        const int e = next_byte();
        switch (e) {
        case '"': keep("\""); break;
        case '\\': keep("\\"); break;
        case '/': keep("/"); break;
        case 'b': keep("\b"); break;
        case 'f': keep("\f"); break;
        case 'n': keep("\n"); break;
        case 'r': keep("\r"); break;
        case 't': keep("\t"); break;
        case 'u': {
            auto four = [&] {
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hex_digit(next_byte());
                    if (d < 0)
                        fail("malformed JSON");
                    v = (v << 4) | static_cast<unsigned>(d);
                }
                return v;
            };
            unsigned cp = four();
            if (cp >= 0xD800 && cp <= 0xDBFF && peek_byte() == '\\') {
                ++pos_;
                if (next_byte() != 'u')
                    fail("malformed JSON");
                const unsigned low = four();
                // Joins a surrogate pair: for D83D and DE00, 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. A second escape that is no low half turns both into one U+FFFD.
                cp = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)
                                                    : 0xFFFD;
            } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                // A surrogate without a partner has no valid UTF-8 form.
                cp = 0xFFFD;
            }
            std::string bytes;
            base::append_utf8(bytes, static_cast<char32_t>(cp));
            keep(bytes);
            break;
        }
        default: fail("malformed JSON");
        }
    }
    return out;
}

// Returns the number's text, not its value. Digits past max_bytes are checked and consumed but not
// returned, so a limit of 0 merely skips the number.
std::string JsonPull::read_number(std::size_t max_bytes) {
    skip_space();
    std::string out;
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    auto take = [&] {
        const int c = next_byte();
        if (out.size() < max_bytes)
            out.push_back(static_cast<char>(c));
        return c;
    };
    auto digit = [&] {
        const int c = peek_byte();
        return c >= '0' && c <= '9';
    };
    auto digits = [&] {
        if (!digit())
            fail("malformed JSON");
        while (digit())
            take();
    };
    if (peek_byte() == '-')
        take();
    // Nothing more is taken after a leading zero, so 012 leaves 12 behind and the next structural
    // call refuses it.
    if (peek_byte() == '0')
        take();
    else
        digits();
    if (peek_byte() == '.') {
        take();
        digits();
    }
    if (peek_byte() == 'e' || peek_byte() == 'E') {
        take();
        if (peek_byte() == '+' || peek_byte() == '-')
            take();
        digits();
    }
    return out;
}

// Checks just the letters of the word; in nullx the x is left for the next call to refuse.
void JsonPull::literal(std::string_view word) {
    for (char c : word)
        if (next_byte() != static_cast<unsigned char>(c))
            fail("malformed JSON");
}

bool JsonPull::read_boolean() {
    skip_space();
    if (peek_byte() == 't') {
        literal("true");
        return true;
    }
    if (peek_byte() == 'f') {
        literal("false");
        return false;
    }
    // Needs no return after it, because expected() always throws.
    expected("a boolean");
}

void JsonPull::read_null() {
    skip_space();
    literal("null");
}

void JsonPull::skip_value() {
    // Iterative, so a deep value costs no stack; the depth limit still holds.
    std::vector<bool> is_object;
    std::string key;
    // Consumes a scalar whole, keeping none of its text when it is a string or number, but only
    // opens a container; the loop below works through the contents.
    auto step = [&] {
        switch (peek()) {
        case Kind::object:
            begin_object();
            is_object.push_back(true);
            break;
        case Kind::array:
            begin_array();
            is_object.push_back(false);
            break;
        case Kind::string: read_string(0); break;
        case Kind::number: read_number(0); break;
        case Kind::boolean: read_boolean(); break;
        case Kind::null: read_null(); break;
        }
    };
    step();
    // Runs until the container opened first is closed. For {"a":[1]} the stack grows to two
    // entries and shrinks again as each closing bracket makes next_element() or next_key() return
    // false. A scalar leaves it empty from the start.
    while (!is_object.empty()) {
        const bool more = is_object.back() ? next_key(key) : next_element();
        if (more)
            step();
        else
            is_object.pop_back();
    }
}

// Call after the outermost value: only whitespace may follow it.
void JsonPull::expect_end() {
    skip_space();
    if (peek_byte() != -1)
        fail("malformed JSON");
}

}  // namespace kivo::ingestion
