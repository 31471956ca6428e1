/*
 * Reads one JSON text into a nlohmann value with a hand-written parser that stops at the first
 * fault and reports its reason and position. The parse functions share one cursor, pos_, and
 * return false once fail has recorded a fault, so each caller passes the failure straight up.
 * Options set the nesting limit, decide whether an object may repeat a member, and can receive
 * each number as it was written. read_strict_json keeps the fault, while parse_strict_json reduces
 * it to an empty result.
 */
#include "base/strict_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/unicode_text.h"

namespace kivo::base {
namespace {

using nlohmann::json;

// True when any of the eight bytes is a quote, a backslash, a control byte or not ASCII.
bool needs_attention(std::uint64_t x) {
    // Each byte is judged by its own high bit, so one subtraction tests all eight.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // A byte under 0x20 borrows and sets its high bit: 0x1F gives 0xFF, while 0x20 gives 0. A
    // borrow can falsely flag a neighbour, but only beside a real hit, so the yes or no answer
    // stays exact.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    // The XOR turns a matching byte into zero, which has_zero then finds.
    return ((x & highs) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

// A recursive-descent reader. Strings are copied in runs of plain bytes, eight at a time where
// they can, because transcript lines carry megabytes of tool output.
class Reader {
public:
    // Keeps a view and a reference, so the text and the options must outlive the reader. It serves
    // one document, as nothing resets the cursor.
    Reader(std::string_view text, const StrictJsonOptions& options) : text_(text), options_(options) {}

    std::expected<json, JsonFault> document() {
        json value;
        skip_space();
        if (!parse_value(value, 0)) return std::unexpected(JsonFault{fault_, fault_at_, repeated_});
        skip_space();
        // Only white space may follow the value, so "1 2" is refused at the 2.
        if (pos_ != text_.size()) return std::unexpected(JsonFault{"text after the value", pos_});
        return value;
    }

private:
    // Records the cursor as the fault's place; callers that want to point elsewhere move pos_
    // first. The constant false lets them fail in one return statement.
    bool fail(const char* reason) {
        fault_ = reason;
        fault_at_ = pos_;
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return fail("not a JSON value");
        pos_ += word.size();
        return true;
    }

    // depth counts the containers around the value. With max_depth 1, [1] is read and [[1]] is
    // refused.
    bool parse_value(json& out, std::size_t depth) {
        if (pos_ >= text_.size()) return fail("the text ends early");
        switch (text_[pos_]) {
            case '{': return parse_object(out, depth + 1);
            case '[': return parse_array(out, depth + 1);
            case '"': {
                std::string value;
                if (!parse_string(value)) return false;
                out = std::move(value);
                return true;
            }
            // The value is set before the word is checked; on a mismatch document returns the
            // fault and drops it.
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            // Everything else is tried as a number, so a stray character such as ']' after a comma
            // ends as "not a JSON value".
            default: return parse_number_as_written(out);
        }
    }

    // A may_repeat_members callback decides alone; the plain flag counts only without one.
    bool may_repeat() const {
        if (options_.may_repeat_members) return options_.may_repeat_members(path_);
        return !options_.refuse_duplicate_members;
    }

    // Parses a container's member or item value with `name` (a member's) on the path.
    bool parse_nested(json& out, std::size_t depth, const std::string* name) {
        // The path is kept only when a callback will read it, which spares copying every name.
        // Array items add no step: in {"a":[{"b":1}]} the number is reported under a, b.
        if ((!options_.may_repeat_members && !options_.on_number) || !name) return parse_value(out, depth);
        path_.push_back(*name);
        const bool ok = parse_value(out, depth);
        path_.pop_back();
        return ok;
    }

    bool parse_object(json& out, std::size_t depth) {
        // Checked before going deeper, so the limit also bounds the recursion on the call stack.
        if (depth > options_.max_depth) return fail("nested too deeply");
        ++pos_;
        out = json::object();
        // Asked once, while path_ still names this object and not one of its members.
        const bool repeats_allowed = may_repeat();
        auto& members = out.get_ref<json::object_t&>();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            // A trailing comma ends here, since '}' is not a quote.
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
            const std::size_t name_at = pos_;
            std::string name;
            if (!parse_string(name)) return false;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
            ++pos_;
            skip_space();
            auto [slot, added] = members.try_emplace(name);
            if (!added) {
                if (!repeats_allowed) {
                    // Moves back so the fault points at the repeated name, not past its colon.
                    pos_ = name_at;
                    repeated_ = name;
                    return fail("an object repeats a member");
                }
                // Where repeats are allowed the last value wins; the earlier one is cleared before
                // the new one is parsed.
                slot->second = nullptr;
            }
            if (!parse_nested(slot->second, depth, &name)) return false;
            skip_space();
            if (pos_ >= text_.size()) return fail("the text ends early");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != '}') return fail("expected ',' or '}'");
            ++pos_;
            return true;
        }
    }

    bool parse_array(json& out, std::size_t depth) {
        if (depth > options_.max_depth) return fail("nested too deeply");
        ++pos_;
        out = json::array();
        auto& items = out.get_ref<json::array_t&>();
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_space();
            // The item is parsed in place. The reference to it stays valid because nested calls
            // fill the item and never grow this array.
            items.emplace_back();
            if (!parse_nested(items.back(), depth, nullptr)) return false;
            skip_space();
            if (pos_ >= text_.size()) return fail("the text ends early");
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] != ']') return fail("expected ',' or ']'");
            ++pos_;
            return true;
        }
    }

    // Reads exactly four digits, the highest first, and leaves the cursor behind them: 00e9 gives
    // 0xE9.
    bool hex4(std::uint32_t& value) {
        if (pos_ + 4 > text_.size()) return fail("a \\u escape is cut short");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return fail("a \\u escape is not hexadecimal");
        }
        return true;
    }

    bool parse_string(std::string& out) {
        ++pos_;  // the opening quote
        while (true) {
            // Copy the run up to the next quote, backslash or control byte in one piece.
            std::size_t run = pos_;
            while (run < text_.size()) {
                // The last seven bytes or fewer go one at a time, so the load never passes the end
                // of the text.
                if (run + 8 <= text_.size()) {
                    std::uint64_t word;
                    // memcpy allows a load from any address; a cast pointer would need alignment.
                    std::memcpy(&word, text_.data() + run, 8);
                    if (!needs_attention(word)) {
                        run += 8;
                        continue;
                    }
                }
                const unsigned char c = static_cast<unsigned char>(text_[run]);
                if (c < 0x80) {
                    if (c == '"' || c == '\\' || c < 0x20) break;
                    ++run;
                    continue;
                }
                // Steps over one whole non-ASCII character, after which the loop tries eight bytes
                // again.
                const std::size_t length = utf8_sequence_at(text_, run);
                if (length == 0) {
                    pos_ = run;
                    return fail("a string is not UTF-8");
                }
                run += length;
            }
            // Also runs with an empty run, for example between two escapes in a row.
            out.append(text_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ >= text_.size()) return fail("a string is not closed");
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') return fail("a control character in a string");
            ++pos_;
            if (pos_ >= text_.size()) return fail("a string is not closed");
            const char escape = text_[pos_++];
            switch (escape) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A low half may only follow a high half, so meeting one first is a fault.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (text_.substr(pos_, 2) != "\\u") return fail("a lone surrogate escape");
                        pos_ += 2;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate escape");
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                // Steps back so the fault points at the character after the backslash.
                default: --pos_; return fail("an unknown escape");
            }
        }
    }

    // Walks the JSON number grammar first and converts afterwards, so forms that a converter might
    // accept but JSON forbids, such as "1." or "01", are refused.
    bool parse_number(json& out) {
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const auto digits = [&] {
            const std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            return pos_ - from;
        };
        const std::size_t int_start = pos_;
        const std::size_t int_digits = digits();
        if (int_digits == 0) {
            pos_ = start;
            return fail("not a JSON value");
        }
        if (int_digits > 1 && text_[int_start] == '0') return fail("a number has a leading zero");
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return fail("a number has no digits after its point");
            is_float = true;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (digits() == 0) return fail("a number has no exponent digits");
            is_float = true;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        // Whole numbers stay exact: negative ones as signed, others as unsigned 64-bit. One that
        // fits neither, such as 18446744073709551616, falls through and becomes a double.
        if (!is_float) {
            if (*first == '-') {
                std::int64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (std::from_chars(first, last, value).ec == std::errc()) {
                    out = value;
                    return true;
                }
            }
        }
        double value = 0;
        const auto result = std::from_chars(first, last, value);
        // from_chars gives the same error for too large and too small, and leaves value unset.
        // strtod tells them apart, 1e400 as infinity and 1e-400 as 0, but needs a terminated copy.
        if (result.ec == std::errc::result_out_of_range) {
            // Too small rounds towards zero; too large has no finite value and is refused.
            value = std::strtod(std::string(first, last).c_str(), nullptr);
        } else if (result.ec != std::errc()) {
            return fail("not a JSON value");
        }
        if (!std::isfinite(value)) {
            pos_ = start;
            return fail("a number is too large");
        }
        out = value;
        return true;
    }

    // Parses a number and reports its text as written.
    bool parse_number_as_written(json& out) {
        const std::size_t start = pos_;
        if (!parse_number(out)) return false;
        // Runs during the parse, so numbers ahead of a later fault have already been reported. The
        // text is a view into the input.
        if (options_.on_number) options_.on_number(path_, text_.substr(start, pos_ - start));
        return true;
    }

    std::string_view text_;
    const StrictJsonOptions& options_;
    std::size_t pos_ = 0;
    // Names of the members around the current value, outermost first.
    std::vector<std::string> path_;
    const char* fault_ = "";
    std::size_t fault_at_ = 0;
    // Set only by the repeated-member fault, and handed out with it.
    std::optional<std::string> repeated_;
};

}  // namespace

std::expected<nlohmann::json, JsonFault> read_strict_json(std::string_view text, const StrictJsonOptions& options) {
    return Reader(text, options).document();
}

std::optional<nlohmann::json> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
    auto value = read_strict_json(text, options);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Null means either that the value is no object or that the member is absent; a member holding
// JSON null gives a pointer. The pointer leads into the object and must not outlive it.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto& members = object.get_ref<const nlohmann::json::object_t&>();
    const auto found = members.find(name);
    return found == members.end() ? nullptr : &found->second;
}

}  // namespace kivo::base
