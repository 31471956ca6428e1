/*
 * Reads server commands out of Codex config text and splices a marked note in and out of AGENTS.md
 * text. The scan goes line by line, remembers which kind of table it is in, and hands candidate
 * values to the string parser. Both edits first locate the marker pair, give up when it is
 * ambiguous, and otherwise build a new string without touching the disk. set_codex_instructions
 * passes one of them to rewrite_agent_file, which does the reading and replacing. No state is kept
 * between calls.
 */
#include "desktop/stories/agents/codex.h"

#include "desktop/stories/agents/config_rewrite.h"
#include "desktop/stories/agents/story_sidecar_paths.h"
#include "base/unicode_text.h"

namespace kivo::stories {

// The first and last lines must equal kAgentsBlockStart and kAgentsBlockEnd, and neither marker
// may occur again inside. find_agents_block recognises the note by them alone, so a mismatch would
// leave an inserted note that can't be found, replaced or removed.
const std::string_view CODEX_INSTRUCTIONS_BLOCK =
    "<!-- kivo-stories:start -->\n"
    "## Kivo story seeds\n"
    "\n"
    "After you open a pull request in a session, call the `save_story_seed` tool (from the "
    "`kivo-stories` MCP "
    "server) once before you finish, so the member can tell their team about the work. Pass `via`: "
    "\"hook\". "
    "Write it from what you saw in this session:\n"
    "\n"
    "- `title`: a plain headline of what changed (not the branch name).\n"
    "- `what_happened`: the problem, what was built and the result with the pull request number. "
    "What you built "
    "is in your name (\"Codex built\u2026\") or \"we\u2026\", never \"I built\u2026\" in the "
    "member's voice.\n"
    "- `decision`: what the member decided or directed, and why, in their voice (\"I\u2026\"). "
    "Only calls they "
    "actually made.\n"
    "- `why_it_mattered`: who it helps. `reuse`: what other teams can reuse, if anything. "
    "`open_questions`: what "
    "only the member can answer.\n"
    "\n"
    "Use only facts from the session and the repository; never invent a number, name or result. "
    "Leave out code, "
    "file paths, secrets, credentials and customer personal data. Nothing leaves this computer "
    "until the member reviews it in Kivo. If the work isn't worth telling, skip it. (Added by "
    "Kivo; remove it in Kivo \u2192 Story sources.)\n"
    "<!-- kivo-stories:end -->";

namespace {

// Counting the carriage return as space lets the line scan handle CRLF files: it splits on line
// feeds and trim drops the rest of the line ending.
bool is_toml_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_toml_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_toml_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty() && is_toml_space(text.front()))
        text.remove_prefix(1);
    return text;
}

// Parts of a dotted header name, split outside quotes; the quotes themselves are dropped.
std::vector<std::string> header_parts(std::string_view text) {
    // Starting with one empty part keeps parts.back() valid and makes a name without dots count as
    // one. `"with.dot"` gives one part, `kivo.env` gives two.
    std::vector<std::string> parts(1);
    char quote = 0;
    for (char c : text) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                parts.back().push_back(c);
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back().push_back(c);
        }
    }
    for (std::string& part : parts)
        part = std::string(trim(part));
    return parts;
}

// The first `command = "..."` key inside a one-line inline table.
std::optional<std::string> inline_table_command(std::string_view value) {
    constexpr std::string_view kWord = "command";
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote != 0) {
            // Only basic strings have escapes: the character after a backslash is skipped, so an
            // escaped quote doesn't end the string. In a literal string a backslash is ordinary
            // text.
            if (quote == '"' && c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            continue;
        }
        // The word must follow a blank, a comma or the opening brace, so the tail of a longer key
        // such as `subcommand` doesn't match. Quoted text never gets this far, which keeps `note =
        // "command = '/no'"` from being taken for the key.
        const bool at_word_start = i == 0 || value[i - 1] == '\t' || value[i - 1] == ' ' ||
                                   value[i - 1] == ',' || value[i - 1] == '{';
        if (!at_word_start || value.substr(i, kWord.size()) != kWord)
            continue;
        std::string_view rest = trim_start(value.substr(i + kWord.size()));
        if (rest.empty() || rest.front() != '=')
            return std::nullopt;
        return toml_string_value(trim_start(rest.substr(1)));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> toml_string_value(std::string_view value) {
    // Triple quotes have to be ruled out first. Otherwise the first two quotes of a multi-line
    // string would read as a complete empty string.
    if (value.empty() || value.starts_with("\"\"\"") || value.starts_with("'''"))
        return std::nullopt;
    if (value.front() == '\'') {
        const std::size_t close = value.find('\'', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        // The content starts at index 1, so its length is close - 1: for `'ab'` close is 3 and two
        // characters are copied. Backslashes are kept as they are.
        return std::string(value.substr(1, close - 1));
    }
    if (value.front() != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        // The first unescaped quote ends the value, so a comment or the rest of an inline table
        // after it has no effect.
        if (c == '"')
            return out;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= value.size())
            return std::nullopt;
        const char escape = value[++i];
        switch (escape) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
            case 'U': {
                const std::size_t count = escape == 'u' ? 4 : 8;
                if (i + count >= value.size())
                    return std::nullopt;
                auto code = base::hex_value(value.substr(i + 1, count));
                // Surrogates and numbers above 0x10FFFF are not Unicode scalar values and have no
                // valid UTF-8 form.
                if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF))
                    return std::nullopt;
                base::append_utf8(out, static_cast<char32_t>(*code));
                // This leaves i on the last digit; the loop's own step then moves past it.
                i += count;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    // The text ran out before a closing quote, so the partial result is dropped.
    return std::nullopt;
}

std::vector<std::string> codex_server_commands(std::string_view config_text) {
    // In Server the keys belong to one server, as under `[mcp_servers.kivo]`. In ServerList, under
    // `[mcp_servers]`, each key is a server name whose value may be an inline table. Keys seen
    // before the first header count as Outside.
    enum class Table { Outside, ServerList, Server };
    Table table = Table::Outside;
    std::vector<std::string> commands;
    std::size_t at = 0;
    // A last line without a line feed sets `at` to size + 1, which ends the loop. When `at` equals
    // the size, one empty line is read and skipped.
    while (at <= config_text.size()) {
        std::size_t end = config_text.find('\n', at);
        if (end == std::string_view::npos)
            end = config_text.size();
        const std::string_view line = trim(config_text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            std::string_view name = line;
            while (!name.empty() && name.front() == '[')
                name.remove_prefix(1);
            // Cutting at the closing bracket also drops a comment after the header.
            name = trim(name.substr(0, name.find(']')));
            constexpr std::string_view kPrefix = "mcp_servers.";
            if (name == "mcp_servers")
                table = Table::ServerList;
            else if (name.starts_with(kPrefix))
                table = header_parts(name.substr(kPrefix.size())).size() == 1 ? Table::Server
                                                                              : Table::Outside;
            else
                table = Table::Outside;
            continue;
        }
        // Splitting at the first equals sign leaves later ones inside the value.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        std::optional<std::string> command;
        if (table == Table::Server && key == "command")
            command = toml_string_value(value);
        else if (table == Table::ServerList && value.starts_with("{"))
            command = inline_table_command(value);
        // A value the parser turns down is skipped without stopping the scan, and repeated
        // commands are kept.
        if (command)
            commands.push_back(std::move(*command));
    }
    return commands;
}

AgentsBlock find_agents_block(std::string_view text) {
    auto all = [text](std::string_view marker) {
        std::vector<std::size_t> found;
        for (std::size_t at = text.find(marker); at != std::string_view::npos;
             at = text.find(marker, at + 1))
            found.push_back(at);
        return found;
    };
    const auto starts = all(kAgentsBlockStart);
    const auto ends = all(kAgentsBlockEnd);
    if (starts.empty() && ends.empty())
        return std::monostate{};
    // The range takes in both markers, and its end is one past the last character of the end
    // marker.
    if (starts.size() == 1 && ends.size() == 1 && starts[0] < ends[0])
        return ByteRange{starts[0], ends[0] + kAgentsBlockEnd.size()};
    return std::string(kUnpairedMarkers);
}

std::expected<std::string, std::string> insert_agents_block(const std::string& text) {
    const AgentsBlock block = find_agents_block(text);
    if (const auto* message = std::get_if<std::string>(&block))
        return std::unexpected(*message);
    // Only the marked span changes and no line feeds are added. Inserting over a current block
    // therefore returns the same text, and rewrite_agent_file then writes nothing.
    if (const auto* range = std::get_if<ByteRange>(&block))
        return text.substr(0, range->start) + std::string(CODEX_INSTRUCTIONS_BLOCK) +
               text.substr(range->end);
    if (text.empty())
        return std::string(CODEX_INSTRUCTIONS_BLOCK) + "\n";
    // Exactly one line feed goes before the block, whether or not the text ends with one, so that
    // remove_agents_block knows how much to take back.
    return text + "\n" + std::string(CODEX_INSTRUCTIONS_BLOCK) + "\n";
}

std::expected<std::string, std::string> remove_agents_block(const std::string& text) {
    const AgentsBlock block = find_agents_block(text);
    if (const auto* message = std::get_if<std::string>(&block))
        return std::unexpected(*message);
    const auto* range = std::get_if<ByteRange>(&block);
    if (range == nullptr)
        return text;
    std::size_t start = range->start;
    std::size_t end = range->end;
    // This undoes the line feed added after the block. It has to come before the next test, which
    // asks whether anything follows.
    if (end < text.size() && text[end] == '\n')
        ++end;
    // The line feed before the block is taken only when the block closes the text. With more text
    // behind it, that line feed still separates the member's lines.
    if (end == text.size() && start > 0 && text[start - 1] == '\n')
        --start;
    return text.substr(0, start) + text.substr(end);
}

std::expected<void, std::string> set_codex_instructions(const base::Path& home, bool on) {
    const base::Path target = codex_config_dir(home) / "AGENTS.md";
    // The empty default lets a missing AGENTS.md be created. Turning the feature off passes no
    // default, so a missing file stays missing and counts as done.
    if (on)
        return rewrite_agent_file(target, std::string_view(""), insert_agents_block);
    return rewrite_agent_file(target, std::nullopt, remove_agents_block);
}

}  // namespace kivo::stories
