#include "desktop/processing/redact_regex.h"

#include <random>
#include <string>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include "desktop/processing/redact_paths.h"
#include "desktop/processing/redact_secrets.h"

namespace kivo::work_notes {
namespace {

// The oracle: PCRE2 with Unicode properties, given the same pattern text with \w, \s, \d and \b
// spelled out as the properties they stand for and \b as real look-around. If the RE2 translation
// (explicit classes, boundaries checked in code) is right, both find the same spans.
constexpr const char* kWordProps = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

std::string to_pcre(const std::string& pattern) {
    std::string word_class = std::string("[") + kWordProps + "]";
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char ch = pattern[i];
        if (ch == '\\' && i + 1 < pattern.size()) {
            char e = pattern[i + 1];
            ++i;
            if (e == 'w')
                out += in_class ? kWordProps : word_class;
            else if (e == 'W')
                out += std::string("[^") + kWordProps + "]";
            else if (e == 's')
                out += "\\p{White_Space}";
            else if (e == 'S')
                out += "\\P{White_Space}";
            else if (e == 'D')
                out += "\\P{Nd}";
            else if (e == 'd')
                out += "\\p{Nd}";
            else if (e == 'b')
                out += "(?:(?<=" + word_class + ")(?!" + word_class + ")|(?<!" + word_class +
                       ")(?=" + word_class + "))";
            else
                out += std::string("\\") + e;
            continue;
        }
        if (ch == '[' && !in_class) {
            in_class = true;
            out += ch;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^')
                out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']')
                out += pattern[++i];
            continue;
        }
        if (ch == ']' && in_class)
            in_class = false;
        out += ch;
    }
    return out;
}

class Pcre {
  public:
    explicit Pcre(const std::string& pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
        if (code_ == nullptr) {
            PCRE2_UCHAR message[256];
            pcre2_get_error_message(error, message, sizeof message);
            ADD_FAILURE() << "PCRE2 refused " << pattern << ": " << message << " at " << offset;
        }
        data_ = pcre2_match_data_create(4, nullptr);
    }
    ~Pcre() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    std::vector<ByteRange> find_all(const std::string& text) const {
        std::vector<ByteRange> out;
        if (code_ == nullptr)
            return out;
        std::size_t pos = 0;
        while (pos <= text.size()) {
            int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos,
                                 0, data_, nullptr);
            if (rc < 0)
                break;
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
            out.push_back({ov[0], ov[1]});
            if (ov[1] > ov[0]) {
                pos = ov[1];
            } else {
                if (ov[1] >= text.size())
                    break;
                pos = ov[1] + 1;
                while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
                    ++pos;
            }
        }
        return out;
    }

  private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

// Fragments that exercise the classes and boundaries: ASCII, accented and non-Latin letters,
// combining marks, non-ASCII digits and connector punctuation, white space of several kinds,
// case-folding oddities (Kelvin sign, long s), emoji and joiners, and the pieces the patterns look
// for. Every character here has the same properties in the Unicode versions of ICU and PCRE2.
const std::vector<std::string>& fragments() {
    static const std::vector<std::string> list{
        "a",
        "Z",
        "k",
        "s",
        "x",
        "0",
        "7",
        "9",
        "f",
        "F",
        "é",
        "ß",
        "ж",
        "П",
        "漢",
        "٣",
        "_",
        "‿",
        "\u0301",
        " ",
        " ",
        "\u00a0",
        "\u3000",
        "\t",
        "\n",
        "\r",
        ".",
        "..",
        "-",
        "/",
        "//",
        "\\",
        "\\\\",
        ":",
        "@",
        "~",
        "'",
        "\"",
        "(",
        ")",
        "[",
        "]",
        "{",
        "}",
        "<",
        ">",
        "?",
        "=",
        "&",
        "#",
        "%",
        "+",
        "*",
        ",",
        ";",
        "!",
        "`",
        "😀",
        "\u200d",
        "ſ",
        "\u212a",
        "http://",
        "https://",
        "HTTPS://",
        "git://",
        "ftp://",
        "www.",
        "WWW.",
        ".com",
        ".io",
        ".de",
        ".xyz",
        ".zzz",
        "example",
        "api.example.com/",
        "/Users/",
        "/home/",
        "/users/",
        "C:\\",
        "c:/",
        "D:\\\\",
        "Users",
        "home",
        "Documents and Settings",
        "My Files",
        "/tmp",
        "/tmp/",
        "/var/folders/",
        "/private/var/tmp",
        "/mnt/c/",
        "file://",
        "/System/Volumes/Data",
        "-Users-",
        "-home-",
        "\\\\server\\",
        "share",
        "eyJ",
        "eyJhbGci",
        "sk-",
        "ghp_",
        "github_pat_",
        "xoxb-",
        "AKIA",
        "AIza",
        "Bearer ",
        "bearer\t",
        "-----BEGIN RSA PRIVATE KEY-----",
        "-----END RSA PRIVATE KEY-----",
        "-----BEGIN PRIVATE KEY-----",
        "-----END PRIVATE KEY-----",
        "user:pw@",
        "0123456789abcdef",
        "DEADBEEFdeadbeef",
        "ABCDEFGHIJKLMNOP",
        "abcdef1234567890",
        ".txt",
        ".md",
        ".tar",
        "src/",
        "main.py",
        "notes.md",
        "café/",
        "проект/",
        "a.b@c.de",
        "mail@",
        "%41",
        "%2F",
    };
    return list;
}

std::vector<std::string> corpus(unsigned seed, std::size_t count, int most_parts = 40) {
    std::mt19937 random(seed);
    const auto& parts = fragments();
    std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
    std::uniform_int_distribution<int> length(0, most_parts);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        int n = length(random);
        for (int k = 0; k < n; ++k)
            text += parts[pick(random)];
        texts.push_back(text);
    }
    return texts;
}

std::string show(const std::vector<ByteRange>& ranges) {
    std::string out;
    for (const ByteRange& r : ranges)
        out += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    return out;
}

TEST(UnicodeRegexOracle, TranslatedPatternsFindTheSameSpansAsPcre2) {
    std::vector<NamedPattern> patterns = secret_pattern_texts();
    for (NamedPattern& p : link_path_pattern_texts())
        patterns.push_back(std::move(p));
    // Forms the translation must also get right beyond the product's own patterns.
    patterns.push_back({"word runs", "\\w+"});
    patterns.push_back({"non-space runs", "\\S+"});
    patterns.push_back({"digits", "\\d+"});
    patterns.push_back({"bounded words", "\\b\\w+\\b|\\b[a-z]+"});
    patterns.push_back({"mixed leading boundary", "~\\w+|\\b[a-z]{2}[0-9]"});

    std::vector<std::string> texts = corpus(20261214, 4000);
    // Long texts and long runs of one fragment: a match of more than a few hundred bytes is
    // found in another way than a short one.
    for (std::string& text : corpus(1214, 150, 600))
        texts.push_back(std::move(text));
    for (const char* unit :
         {"dir/", "a.b/", "src/x.md/", "-Users-a", "/home/a", "x7Kq9Lm2", "0123456789abcdef",
          "user:pw@", "www.a", "\\\\s\\", "C:\\Users\\a b\\", "C:\\Users\\a.txt "}) {
        std::string run;
        while (run.size() < 2000)
            run += unit;
        texts.push_back(run);
        texts.push_back("see " + run + ".txt now");
        texts.push_back("see ." + run);  // a start that fails a leading \b
    }
    for (const NamedPattern& p : patterns) {
        UnicodeRegex ours(p.pattern, p.name);
        Pcre oracle(to_pcre(p.pattern));
        int mismatches = 0;
        for (const std::string& text : texts) {
            auto expected = oracle.find_all(text);
            auto actual = ours.find_all(text);
            if (expected != actual && ++mismatches <= 3)
                ADD_FAILURE() << p.name << " on \"" << text << "\": PCRE2 " << show(expected)
                              << ", RE2 " << show(actual);
        }
        EXPECT_EQ(mismatches, 0) << p.name;
    }
}

TEST(UnicodeRegexOracle, SearchingOnlyTriggeredRunsFindsTheSameSpans) {
    struct Use {
        std::string pattern;
        std::string triggers;
    };
    std::vector<Use> uses;
    for (const NamedPattern& p : secret_pattern_texts())
        if (p.name == "email" || p.name == "url_credentials")
            uses.push_back({p.pattern, "@"});
    for (const NamedPattern& p : link_path_pattern_texts())
        if (p.name == "DOMAIN_LINK_PATTERN" || p.name == "ABSOLUTE_PATH_PATTERN" ||
            p.name == "RELATIVE_PATH_PATTERN")
            uses.push_back({p.pattern, "/"});
    ASSERT_EQ(uses.size(), 5u);
    const std::vector<std::string> texts = corpus(99, 4000);
    for (const Use& use : uses) {
        UnicodeRegex regex(use.pattern, "pattern under test");
        for (const std::string& text : texts)
            ASSERT_EQ(find_all_in_runs(regex, text, use.triggers), regex.find_all(text))
                << use.pattern << " on " << text;
    }
}

// The link and path passes search only near the signs every match holds. Beside the random texts:
// signs in other cases, drive letters that case folding spells outside ASCII, signs that lead
// nowhere before a real match, matches that start before their sign, and runs with one sign of
// the two a pattern needs.
TEST(UnicodeRegexOracle, SearchingNearSignsFindsTheSameSpans) {
    std::vector<std::string> texts = corpus(4242, 4000);
    for (const char* text : {
             "WwW.example.zzz x wWw.a/b",
             "see (https://a.b/c) and HTTPS://x",
             "\u212a:\\Users\\bob\\a b\\notes.txt",
             "\u017f:/Users/ann/x \u00e9:/Users/ann/y",
             "C:/Users/a b c d e/f.txt and c:\\Documents and Settings\\x",
             "c:/USERS/bob/x d:/Documents and Settings/x/y \u212a:/users/bob/x",
             "a:/b ~ x:/y ~/.ssh/id z~q/r /home /home/ /home/bob",
             "x/Users/bob ://www. www.:// /Users/ann:/home/bob",
             "notes/a b/c.md a/b/c /a/b /a .x/y x.com/ a.b.io/c/d",
         })
        texts.push_back(text);
    const LinkPathPatterns& patterns = link_path_patterns();
    for (const std::string& text : texts) {
        // What the passes found when they searched the whole text.
        std::vector<ByteRange> home_paths;
        for (ByteRange r : patterns.home_path.find_all(text))
            if (starts_at_boundary(text, r.start))
                home_paths.push_back({r.start, extend_to_closing_quote(text, r.start, r.end)});
        auto trimmed = [&text](std::vector<ByteRange> ranges, std::string_view trailing) {
            for (ByteRange& r : ranges)
                while (r.end > r.start && trailing.find(text[r.end - 1]) != std::string_view::npos)
                    --r.end;
            return ranges;
        };
        auto at_boundaries = [&text](std::vector<ByteRange> ranges) {
            std::erase_if(ranges, [&](ByteRange r) { return !starts_at_boundary(text, r.start); });
            return ranges;
        };
        ASSERT_EQ(find_link_spans(text), trimmed(patterns.link.find_all(text), ".,;:!?*")) << text;
        ASSERT_EQ(find_home_path_spans(text), home_paths) << text;
        ASSERT_EQ(find_domain_link_spans(text),
                  trimmed(at_boundaries(patterns.domain_link.find_all(text)), ".,;:!?*"))
            << text;
        ASSERT_EQ(find_absolute_path_spans(text),
                  trimmed(at_boundaries(patterns.absolute_path.find_all(text)), ".,;:!?"))
            << text;
        ASSERT_EQ(find_relative_path_spans(text),
                  trimmed(patterns.relative_path.find_all(text), ".,;:!?"))
            << text;
    }
}

TEST(UnicodeRegex, WordBoundaryIsUnicodeAware) {
    struct Case {
        std::string pattern;
        std::string text;
        std::vector<ByteRange> expected;
    };
    const Case cases[] = {
        // "é" is a word character: no boundary between it and "abc".
        {"\\b[a-z]+", "éabc def", {{6, 9}}},
        {"[a-z]+\\b", "abcé def", {{6, 9}}},
        // A leading \b before a class that also holds non-word characters.
        {"\\b[\\w.]+", "a..b", {{0, 4}}},
        {"\\b[\\w.]+", "..b", {{2, 3}}},
        // Tail \b inside an optional group: the engine falls back to the shorter form.
        {"[a-z]+(?:\\.[a-z]{1,3}\\b)?", "file.txtx file.md", {{0, 4}, {5, 9}, {10, 17}}},
    };
    for (const Case& c : cases) {
        UnicodeRegex regex(c.pattern, "test pattern");
        EXPECT_EQ(regex.find_all(c.text), c.expected) << c.pattern << " on " << c.text;
    }
}

TEST(UnicodeRegexDeathTest, RefusesBoundariesItCannotDecide) {
    EXPECT_DEATH(UnicodeRegex("a\\bb", "mid-pattern boundary"), "mid-pattern boundary");
    EXPECT_DEATH(UnicodeRegex("(?:\\ba)?b", "optional boundary"), "optional boundary");
}

TEST(UnicodeRegex, AnchorsSeeTheWholeText) {
    UnicodeRegex start("^ab", "test pattern");
    EXPECT_TRUE(start.find_at("abab", 0));
    EXPECT_FALSE(start.find_at("abab", 2));
    UnicodeRegex boundary("\\bab", "test pattern");
    EXPECT_FALSE(boundary.find_at("xab", 1));
}

}  // namespace
}  // namespace kivo::work_notes
