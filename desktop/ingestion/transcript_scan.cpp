/*
 * Condenses a transcript by parsing its two ends and counting through the rest.
 * scan_session_transcript cuts head and tail into lines with transcript_lines and feeds them in
 * file order to ScanState::line, which fills the SessionScan; count_middle_prompts walks the bytes
 * between and adds to the prompt count alone. The three ranges meet at line boundaries: a line cut
 * by an edge goes to the middle, so it is counted once. There a byte search and may_be_member_line
 * come before the JSON parsers, so a line without a quoted member role near its start is not
 * parsed.
 */
#include "desktop/ingestion/transcript_scan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <simdjson.h>

#include "desktop/stories/member_prompts.h"
#include "base/files.h"
#include "base/unicode_text.h"
#include "base/record_text.h"
#include "base/strict_json.h"

namespace kivo::ingestion {

namespace {

using nlohmann::json;

constexpr std::size_t kMiddleBuffer = 64 * 1024;
constexpr std::uint64_t kMiddleLimit = 256ULL * 1024 * 1024;
// A line collected across buffers is given up once it would exceed this, which bounds the memory
// one line can take.
constexpr std::size_t kLineLimit = 16 * 1024 * 1024;
// Both the part of a line the prefilter looks at and the amount to collect before its verdict is
// final.
constexpr std::size_t kPrefilterBytes = 2048;
constexpr std::size_t kAskChars = 300;
constexpr std::size_t kAsksPerBranch = 6;
constexpr std::size_t kAskWords = 6;

// A descriptor closed when it goes out of scope.
struct FileFd {
    int fd = -1;
    explicit FileFd(int f) : fd(f) {}
    // A copy would close the same descriptor twice, and by then the number could belong to another
    // file.
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    ~FileFd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Fills `out` with exactly `size` bytes or fails. pread may deliver less than asked, hence the
// loop, and it leaves the descriptor's file position alone. Reaching the end early, as when the
// file shrank after its size was taken, is a failure, and the contents of `out` are then not
// usable.
bool read_exact_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, out.data() + done, size - done,
                              static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The pointer refers into `value` and must not outlive it. Null stands both for a missing member
// and for one that is not a string.
const std::string* text_member(const json& value, const char* name) {
    const json* found = base::find_member(value, name);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Counts the steps from white space into a word, so runs of blanks do not matter: "  add  tests "
// gives 2.
std::size_t word_count(std::string_view text) {
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : base::code_points(text)) {
        bool space = base::is_unicode_white_space(c);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

// The extension of the path's last component: after its last dot, none for a name without one,
// whose only dot leads, or "..".
std::optional<std::string> file_kind(std::string_view path) {
    // For example "src/Main.CPP" gives "cpp", "a.tar.gz" gives "gz" and ".gitignore" gives none.
    auto slash = path.find_last_of('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..")
        return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    auto ext = name.substr(dot + 1);
    // An ending of more than 8 bytes, or with anything but ASCII letters and digits, is not taken
    // as a kind: "app.properties" gives none.
    if (ext.size() > 8)
        return std::nullopt;
    std::string lower;
    for (char c : ext) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum)
            return std::nullopt;
        lower += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
    return lower;
}

bool contains(std::string_view hay, std::string_view needle) {
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The scan's state across the head's and the tail's lines.
struct ScanState {
    SessionScan scan;
    std::optional<std::string> title_fallback;

    // A `timestamp` that is present but not a string also rules out `ts`. First and last follow
    // the order of the calls, not the values, so lines must come in file order.
    void take_timestamp(const json& line) {
        const std::string* ts = nullptr;
        if (const json* stamp = base::find_member(line, "timestamp"))
            ts = stamp->is_string() ? &stamp->get_ref<const std::string&>() : nullptr;
        else
            ts = text_member(line, "ts");
        if (!ts)
            return;
        if (!scan.first_ts)
            scan.first_ts = *ts;
        scan.last_ts = *ts;
    }

    // Adds one line to the scan. Broken JSON and values other than objects are passed over without
    // an exception. Folder and branch are read before the role is looked at, so lines that are
    // neither prompt nor reply can supply them too.
    void line(const std::string& text) {
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return;
        // Returns before folder and branch are read, so a headless meta line contributes neither.
        if (is_headless_session(parsed)) {
            scan.headless = true;
            return;
        }
        if (stories::is_transcript_noise(parsed))
            return;
        const json* payload = base::find_member(parsed, "payload");
        if (!scan.cwd) {
            const json* cwd = base::find_member(parsed, "cwd");
            if (!cwd && payload)
                cwd = base::find_member(*payload, "cwd");
            if (cwd && cwd->is_string())
                scan.cwd = cwd->get<std::string>();
        }
        // Claude Code writes the branch on the line itself, Codex in `payload.git`. A known name
        // is not added again, so branches.back() moves only when a new name turns up.
        const json* branch = base::find_member(parsed, "gitBranch");
        if (!branch && payload)
            if (const json* git = base::find_member(*payload, "git"))
                branch = base::find_member(*git, "branch");
        if (branch && branch->is_string()) {
            auto trimmed = std::string(base::trim_white_space(branch->get_ref<const std::string&>()));
            if (!trimmed.empty() &&
                std::find(scan.branches.begin(), scan.branches.end(), trimmed) == scan.branches.end())
                scan.branches.push_back(std::move(trimmed));
        }
        // The message is under `message`, under `payload`, or is the line itself. The role falls
        // back in a similar way and ends at `type`; a Codex meta line thus gets "session_meta",
        // which matches no role below.
        const json* message = base::find_member(parsed, "message");
        if (!message)
            message = payload;
        if (!message)
            message = &parsed;
        const std::string* role = text_member(*message, "role");
        if (!role)
            role = text_member(parsed, "role");
        if (!role)
            role = text_member(parsed, "type");
        const json* content = base::find_member(*message, "content");
        if (!content)
            content = base::find_member(parsed, "content");
        if (!role)
            return;
        if (*role == "user" || *role == "human") {
            if (!content)
                return;
            // A user line without prompt text leaves before take_timestamp, so it neither counts
            // nor moves the session's first and last time.
            auto prompt = stories::prompt_text_of_content(*content);
            if (!prompt)
                return;
            // Counted before cleaning: a prompt with nothing left after its image markers are cut
            // still counts, but gives no title.
            ++scan.prompts;
            auto cleaned = strip_image_markers(*prompt);
            if (!title_fallback && !cleaned.empty())
                title_fallback = cleaned;
            // A short prompt such as "fix it" (2 words) can become no more than the fallback
            // title. The first one of 6 words or more becomes the title, unclipped.
            if (word_count(cleaned) >= kAskWords) {
                if (!scan.title)
                    scan.title = cleaned;
                std::optional<std::string> on_branch;
                if (!scan.branches.empty())
                    on_branch = scan.branches.back();
                // Prompts read before any branch is known form a group of their own. Once a group
                // holds 6 asks, later ones are dropped and the earliest stay.
                auto same = std::count_if(scan.asks.begin(), scan.asks.end(),
                                          [&](const SessionAsk& ask) { return ask.branch == on_branch; });
                if (static_cast<std::size_t>(same) < kAsksPerBranch)
                    scan.asks.push_back({on_branch, base::clip_words(cleaned, kAskChars)});
            }
            take_timestamp(parsed);
        } else if (*role == "assistant" || *role == "ai" || *role == "model") {
            if (content) {
                // A line adds at most one file, the first path found, even when it holds several
                // tool calls.
                if (auto path = first_tool_file_path(*content))
                    if (auto kind = base::is_valid_utf8(*path) ? file_kind(*path) : std::nullopt)
                        ++scan.file_kinds[*kind];
                if (auto reply = assistant_text_of_content(*content)) {
                    auto trimmed = base::trim_white_space(*reply);
                    // Later replies overwrite earlier ones; a blank reply leaves the previous one
                    // in place.
                    if (!trimmed.empty())
                        scan.last_reply = std::string(trimmed);
                }
            }
            take_timestamp(parsed);
        }
    }
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, so the byte 0x0a becomes "0a".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string session_key(std::string_view path, std::uint64_t size) {
    // A file that grows from 1000 to 1200 bytes keeps the hashed part and changes its ending from
    // "-1000" to "-1200".
    return "s-" + sha256_hex(base::repair_utf8(path)).substr(0, 16) + "-" +
           std::to_string(size);
}

std::string pair_key(std::string_view first, std::string_view second) {
    // The order of the arguments matters: "a|b" and "b|a" are hashed as different texts.
    std::string text(first);
    text += '|';
    text += second;
    return "w-" + sha256_hex(text).substr(0, 16);
}

// Cuts the repaired copy at line feeds, drops the partial ends and copies out what remains. For
// "b}\n{c}\n{d" with `drop_first` and without `is_last`, the pieces are "b}", "{c}" and "{d", and
// "{c}" alone is returned.
std::vector<std::string> transcript_lines(std::string_view chunk, bool drop_first, bool is_last) {
    auto text = base::repair_utf8(chunk);
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            pieces.push_back(std::string_view(text).substr(start));
            break;
        }
        pieces.push_back(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
    }
    if (drop_first && !pieces.empty())
        pieces.erase(pieces.begin());
    // When the whole chunk lies inside one line, the step above has already removed its single
    // piece, so emptiness is tested again before pop_back.
    if (!is_last && (text.empty() || text.back() != '\n') && !pieces.empty())
        pieces.pop_back();
    std::vector<std::string> lines;
    for (auto piece : pieces) {
        auto trimmed = base::trim_white_space(piece);
        if (!trimmed.empty())
            lines.emplace_back(trimmed);
    }
    return lines;
}

namespace {

constexpr std::string_view kUserWord = "\"user\"";
constexpr std::string_view kHumanWord = "\"human\"";

// `at` must not exceed the text's size, or the subtraction wraps around. The length tests come
// first so that memcmp does not read past the end.
bool word_at(std::string_view text, std::size_t at) {
    const std::size_t left = text.size() - at;
    const char* p = text.data() + at;
    return (left >= kUserWord.size() && std::memcmp(p, kUserWord.data(), kUserWord.size()) == 0) ||
           (left >= kHumanWord.size() && std::memcmp(p, kHumanWord.data(), kHumanWord.size()) == 0);
}

// Where "user" or "human" (quotes included) first appears whole in text at or after `from`, or
// npos. The prefilter passes no line without one, so the lines before it need no other look.
// Candidates are spotted sixteen positions at a time by two letters of each word ('u' and 'r'
// three apart, 'h' and 'n' four apart) and then checked byte for byte.
std::size_t find_member_word(std::string_view text, std::size_t from) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i u = _mm_set1_epi8('u'), r = _mm_set1_epi8('r');
    const __m128i h = _mm_set1_epi8('h'), n = _mm_set1_epi8('n');
    // Loads reach 5 + 16 bytes past i.
    for (; i + 21 <= size; i += 16) {
        const __m128i at1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i at4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 4));
        const __m128i at5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 5));
        const __m128i user = _mm_and_si128(_mm_cmpeq_epi8(at1, u), _mm_cmpeq_epi8(at4, r));
        const __m128i human = _mm_and_si128(_mm_cmpeq_epi8(at1, h), _mm_cmpeq_epi8(at5, n));
        // Bit k is set when the letters fit a word whose opening quote stands at i + k.
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(user, human)));
        while (mask != 0) {
            // The lowest bit is the earliest position, so the first match that word_at confirms is
            // the first in the text.
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (word_at(text, at))
                return at;
            mask &= mask - 1;
        }
    }
#endif
    // Covers the end that is too short for the loads, or the whole text without SSE2. With 64
    // bytes and `from` 0, the blocks start at 0, 16 and 32, and this loop checks 48 to 63.
    for (; i < size; ++i)
        if (data[i] == '"' && word_at(text, i))
            return i;
    return std::string_view::npos;
}

// Lines up to this size are parsed by the fast parser; its buffers grow to the largest one.
constexpr std::size_t kFastParseBytes = 1 << 20;

// Copies the element and everything nested in it into a value that no longer depends on the
// parser's buffers, which the next parse overwrites.
json from_checked(simdjson::dom::element element) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::ARRAY: {
        json out = json::array();
        for (simdjson::dom::element item : simdjson::dom::array(element))
            out.push_back(from_checked(item));
        return out;
    }
    case Type::OBJECT: {
        json out = json::object();
        // A repeated key keeps its last value, as the other parser does.
        for (simdjson::dom::key_value_pair field : simdjson::dom::object(element))
            out[std::string(field.key)] = from_checked(field.value);
        return out;
    }
    case Type::INT64: {
        const auto value = std::int64_t(element);
        // nlohmann's parser stores non-negative integers as unsigned; doing the same here gives
        // equal number types whichever parser read the line.
        return value >= 0 ? json(static_cast<std::uint64_t>(value)) : json(value);
    }
    case Type::UINT64:
        return json(std::uint64_t(element));
    case Type::DOUBLE:
        return json(double(element));
    case Type::STRING:
        return json(std::string(std::string_view(element)));
    case Type::BOOL:
        return json(bool(element));
    case Type::NULL_VALUE:
        break;
    }
    return json(nullptr);
}

// One transcript line as a JSON value, or a discarded value when it is not one. Short lines go
// through the fast parser; a line it refuses and a long one go through nlohmann's, whose verdict
// stands.
json parse_line(simdjson::dom::parser& parser, std::string_view line) {
    if (line.size() <= kFastParseBytes) {
        simdjson::dom::element root;
        // `true` lets the parser copy the line into a padded buffer of its own. It needs spare
        // bytes after its input, which a view into the middle of a buffer does not promise.
        if (parser.parse(line.data(), line.size(), true).get(root) == simdjson::SUCCESS)
            return from_checked(root);
    }
    return json::parse(line, nullptr, false);
}

}  // namespace

// Works on raw bytes, where quotes inside a JSON string are escaped: a prompt that mentions
// "tool_result" in quotes has a backslash before the closing one and is not refused for it. A
// marker beyond 2048 bytes goes unseen, and the parsed line then decides.
bool may_be_member_line(std::string_view head) {
    head = head.substr(0, std::min(head.size(), kPrefilterBytes));
    if (!contains(head, "\"user\"") && !contains(head, "\"human\""))
        return false;
    return !contains(head, "\"tool_result\"") && !contains(head, "\"api-request-blob\"");
}

// Reads 64 KiB at a time. A line that lies whole in a buffer is judged in place; one that spans
// buffers is collected in `line` first. `start` must be the beginning of a line, or the rest of a
// cut line would be judged as a line of its own.
MiddleCount count_middle_prompts(int fd, std::uint64_t start, std::uint64_t end) {
    MiddleCount count;
    if (end <= start)
        return count;
    std::uint64_t remaining = std::min(end - start, kMiddleLimit);
    std::string buffer(kMiddleBuffer, '\0');
    std::string line;       // the collected part of a line that spans buffers
    bool skipping = false;  // the current line was abandoned
    bool passed = false;    // the current line passed the prefilter at 2048 bytes

    simdjson::dom::parser parser(kFastParseBytes);
    auto finish_line = [&](std::string_view whole) {
        if (may_be_member_line(whole)) {
            json parsed = parse_line(parser, whole);
            if (!parsed.is_discarded() && stories::member_prompt_text(parsed))
                ++count.prompts;
        }
    };
    auto reset = [&] {
        line.clear();
        skipping = false;
        passed = false;
    };

    std::uint64_t offset = start;
    while (remaining > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kMiddleBuffer));
        ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        // An error or an early end returns the count so far; a line still being collected is left
        // out.
        if (got <= 0)
            return count;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
        count.consumed += static_cast<std::uint64_t>(got);
        std::size_t pos = 0;
        // An offset into this chunk, so it starts afresh with each read.
        std::size_t hit = std::string_view::npos;  // the buffer's next "user" or "human"
        while (pos < chunk.size()) {
            auto* nl_ptr = static_cast<const char*>(
                std::memchr(chunk.data() + pos, '\n', chunk.size() - pos));
            std::size_t nl = nl_ptr ? static_cast<std::size_t>(nl_ptr - chunk.data()) : chunk.size();
            auto piece = chunk.substr(pos, nl - pos);
            pos = nl_ptr ? nl + 1 : chunk.size();
            // The rest of an abandoned line is thrown away up to its line feed, after which
            // collecting starts clean.
            if (skipping) {
                if (nl_ptr)
                    reset();
                continue;
            }
            if (line.empty() && nl_ptr) {
                // Whole lines before the next "user" or "human" of this buffer cannot pass the
                // prefilter: step over them to the line that holds it (or to the buffer's last,
                // unfinished line when there is none).
                const std::size_t line_start = pos - piece.size() - 1;
                // A hit that is still ahead is kept, so the same bytes are not searched again for
                // each line.
                if (hit == std::string_view::npos || hit < line_start)
                    hit = find_member_word(chunk, line_start);
                if (hit > nl) {
                    const std::size_t stop = hit == std::string_view::npos ? chunk.size() : hit;
                    // The feed at `nl` lies within the searched range, so the result is never
                    // null. With the lines {a}, {b} and {"user"}, the hit is at 9 and the last
                    // feed before it at 7, so `pos` becomes 8 and {b} is never looked at.
                    auto* last_nl = static_cast<const char*>(
                        ::memrchr(chunk.data() + line_start, '\n', stop - line_start));
                    pos = static_cast<std::size_t>(last_nl - chunk.data()) + 1;
                    continue;
                }
                // The whole line lies in this buffer: judge it where it stands.
                finish_line(piece);
                continue;
            }
            // Too long to keep: if its feed is in this piece the next line can start at once,
            // otherwise the remainder is skipped as it arrives.
            if (line.size() + piece.size() > kLineLimit) {
                if (nl_ptr)
                    reset();
                else
                    skipping = true, line.clear();
                continue;
            }
            line.append(piece);
            // From 2048 bytes on the prefilter's answer cannot change, since it looks no further.
            // A refusal ends the collecting early, and `passed` saves asking again with each
            // buffer. Shorter lines are judged by finish_line.
            if (!passed && line.size() >= kPrefilterBytes) {
                if (!may_be_member_line(line)) {
                    line.clear();
                    skipping = !nl_ptr;
                    if (nl_ptr)
                        reset();
                    continue;
                }
                passed = true;
            }
            if (nl_ptr) {
                finish_line(line);
                reset();
            }
        }
    }
    // The region's end ends its last line.
    if (!skipping && !line.empty())
        finish_line(line);
    return count;
}

std::optional<SessionScan> scan_session_transcript(const std::string& path,
                                                   std::string_view tool) {
    // The file may have been swapped for a FIFO or a link since it was listed: opened without
    // following a link and without waiting, and refused unless it is a regular file.
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened)
        return std::nullopt;
    FileFd file(*opened);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::nullopt;
    // Taken once and used for the key and for the ranges below, so bytes appended during the scan
    // are left out.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    ScanState state;
    state.scan.tool = std::string(tool);
    state.scan.key = session_key(path, size);

    std::string head;
    auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kScanEdgeBytes));
    if (!read_exact_at(file.fd, 0, head_size, head))
        return std::nullopt;
    // A file of up to 256 KiB is read whole here, so its last line is kept even without a line
    // feed.
    auto lines = transcript_lines(head, false, size <= kScanEdgeBytes);
    if (size > kScanEdgeBytes) {
        auto last_nl = head.rfind('\n');
        // transcript_lines dropped the line the head cuts off, so the middle begins at that line's
        // first byte, or at 0 when the head holds no line feed.
        std::uint64_t i = last_nl == std::string::npos ? 0 : last_nl + 1;
        // Keeps the tail from overlapping the head: a file of 300 KiB gives d = 256 KiB and a tail
        // of 44 KiB, one of 1000 KiB gives d = 744 KiB.
        std::uint64_t d = size - kScanEdgeBytes <= kScanEdgeBytes ? kScanEdgeBytes
                                                                  : size - kScanEdgeBytes;
        std::string tail;
        // Reads one byte more than the tail, to see whether a line feed stands right before it.
        if (!read_exact_at(file.fd, d - 1, static_cast<std::size_t>(size - d + 1), tail))
            return std::nullopt;
        bool inside_line = tail.front() != '\n';
        std::uint64_t middle_end = d;
        if (inside_line) {
            auto nl = tail.find('\n', 1);
            // Gives the cut line to the middle, its feed included: with d = 1000 and the feed at
            // index 5 of `tail`, the feed is at offset 1004 and the middle ends at 1005. Without a
            // feed the whole tail belongs to that line.
            middle_end = nl == std::string::npos ? size : d - 1 + nl + 1;
        }
        auto tail_lines = transcript_lines(std::string_view(tail).substr(1), inside_line, true);
        lines.insert(lines.end(), std::make_move_iterator(tail_lines.begin()),
                     std::make_move_iterator(tail_lines.end()));
        // Nothing lies between when the head ends in a line feed and the tail follows it directly.
        if (i < middle_end)
            state.scan.prompts += count_middle_prompts(file.fd, i, middle_end).prompts;
    }
    for (const auto& line : lines)
        state.line(line);
    if (!state.scan.title && state.title_fallback)
        state.scan.title = state.title_fallback;
    // A member is not moved implicitly on return; without std::move the scan would be copied.
    return std::move(state.scan);
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    auto points = base::code_points(text);
    for (char32_t c : points) {
        if (base::is_unicode_white_space(c)) {
            // A blank is noted once something has been written and added when another character
            // follows, so neither end gets one: " a \n b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        base::append_utf8(out, c);
    }
    return out;
}

// A blank replaces the marker so that its neighbours do not merge: "see[Image #1]this" gives "see
// this". An opening without a later "]" ends the search and stays in the text.
std::string strip_image_markers(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto open = text.find("[Image", pos);
        if (open == std::string_view::npos)
            break;
        auto close = text.find(']', open);
        if (close == std::string_view::npos)
            break;
        out.append(text.substr(pos, open - pos));
        out += ' ';
        pos = close + 1;
    }
    out.append(text.substr(std::min(pos, text.size())));
    return collapse_white_space(out);
}

std::optional<std::string> collapse_spaces_format(std::string_view label,
                                                  const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto collapsed = collapse_white_space(*text);
    if (collapsed.empty())
        return std::nullopt;
    return std::string(label) + collapsed;
}

// True for a Codex meta line with any of three signs: the originator "codex_exec", the source
// "exec", or a source object with a `subagent` member.
bool is_headless_session(const json& line) {
    const std::string* type = text_member(line, "type");
    if (!type || *type != "session_meta")
        return false;
    const json* payload = base::find_member(line, "payload");
    if (!payload || !payload->is_object())
        return false;
    if (const std::string* originator = text_member(*payload, "originator");
        originator && *originator == "codex_exec")
        return true;
    const json* source = base::find_member(*payload, "source");
    if (!source)
        return false;
    if (source->is_string() && source->get_ref<const std::string&>() == "exec")
        return true;
    return source->is_object() && source->contains("subagent");
}

// Goes through the `tool_use` blocks in order and passes over those without a path. Within one
// block `file_path` is preferred to `path`, and `path` to `notebook_path`.
std::optional<std::string> first_tool_file_path(const json& content) {
    if (!content.is_array())
        return std::nullopt;
    for (const auto& block : content) {
        const std::string* type = text_member(block, "type");
        if (!type || *type != "tool_use")
            continue;
        const json* input = base::find_member(block, "input");
        if (!input)
            continue;
        for (const char* key : {"file_path", "path", "notebook_path"})
            if (const std::string* path = text_member(*input, key))
                return *path;
    }
    return std::nullopt;
}

std::vector<std::string> reply_block_texts(const json& content) {
    std::vector<std::string> out;
    if (!content.is_array())
        return out;
    for (const auto& block : content) {
        const std::string* type = text_member(block, "type");
        if (!type || (*type != "text" && *type != "output_text" && *type != "input_text"))
            continue;
        if (const std::string* text = text_member(block, "text"))
            out.push_back(*text);
    }
    return out;
}

// A plain string is returned as it stands, even when empty. An array gives its text blocks joined
// by blanks, or none when it has no such block.
std::optional<std::string> assistant_text_of_content(const json& content) {
    if (content.is_string())
        return content.get<std::string>();
    if (!content.is_array())
        return std::nullopt;
    auto texts = reply_block_texts(content);
    if (texts.empty())
        return std::nullopt;
    std::string joined;
    for (const auto& text : texts) {
        // Testing `joined` instead of an index keeps empty blocks at the start from adding a
        // blank.
        if (!joined.empty())
            joined += ' ';
        joined += text;
    }
    return joined;
}

}  // namespace kivo::ingestion
