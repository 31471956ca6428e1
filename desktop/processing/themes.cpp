// Theme grouping: the prompt over the chosen cards and the strict reading of the agent's themes.
#include <set>

#include "desktop/processing/agent_jobs.h"
#include "desktop/processing/agent_text.h"

namespace kivo::processing {

namespace {

// Matches only at the very start of a line and with this exact case. The first prefix has no
// colon, so longer wordings that begin the same way match too.
bool starts_with_any(std::string_view line) {
    return line.starts_with("What I asked for") || line.starts_with("The result:") ||
           line.starts_with("Result:");
}

}  // namespace

// Drops the lines that `starts_with_any` matches and joins the others with single spaces. "The
// result: ok\nAdded cache\nFixed login" gives "Added cache Fixed login". The text must already be
// redacted, as nothing is masked here.
std::string card_gist(std::string_view redacted_text) {
    std::string kept;
    bool first = true;
    std::size_t start = 0;
    // `<=` lets the empty piece after a final newline count as a line. The loop still ends,
    // because the last piece sets `start` to the size plus one.
    while (start <= redacted_text.size()) {
        std::size_t end = redacted_text.find('\n', start);
        if (end == std::string_view::npos)
            end = redacted_text.size();
        std::string_view line = redacted_text.substr(start, end - start);
        // A carriage return is removed only in front of a newline; one at the very end of the text
        // stays.
        if (end < redacted_text.size() && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!starts_with_any(line)) {
            // `first` tracks whether a line was kept, not whether `kept` has text, so a blank
            // first line still puts a space before the next one.
            if (!first)
                kept += ' ';
            kept += line;
            first = false;
        }
        start = end + 1;
    }
    return base::clip_words(kept, 280);
}

// Refuses without a word list before it reads any card, so no card text gets into a prompt
// unredacted. Fewer than two cards are refused as well, since a theme needs two items.
std::expected<std::string, std::string> themes_prompt(const std::vector<ThemeItemSource>& cards,
                                                      const RedactionContext* context) {
    if (!context)
        return std::unexpected(std::string(kNoWordListForAgent));
    if (cards.size() < 2)
        return std::unexpected(std::string(kNothingToGroup));
    std::string items;
    // The caller's order decides which cards go in: those past the limit are left out.
    const std::size_t count = std::min(cards.size(), kThemeCardLimit);
    for (std::size_t i = 0; i < count; ++i) {
        const ThemeItemSource& card = cards[i];
        // Redaction runs before clipping here and below. The other way round, a cut could split a
        // listed phrase, and the remaining half would no longer match its hash.
        const std::string project =
            card.project ? base::clip_words(redact_for_agent(*card.project, *context), 60)
                         : std::string("none");
        const std::string date = std::string(base::first_chars(card.occurred_at, 10));
        // The id goes in exactly as it is, because `parse_themes` accepts only ids equal to the
        // known ones.
        items += "id: " + card.id + "\nproject: " + project + "\ndate: " + date +
                 "\ntitle: " + base::clip_words(redact_for_agent(card.title, *context), 160) +
                 "\ngist: " + card_gist(redact_for_agent(card.text, *context)) + "\n\n";
    }
    std::string prompt =
        "Group my recent pieces of work into themes, so I can tell each theme to my team as one "
        "story about what the work achieved, not as a list of fixes.\n\n"
        "Each item below is one piece of work Kivo found on this computer: a merged pull request "
        "or a "
        "coding session. A theme is a set of items that served one outcome: one feature, one "
        "program of work, one problem solved across several pull requests.\n\n"
        "Reply with only one JSON object, and nothing else (no tool call, no other text): "
        "{\"themes\": [{\"name\": \"\u2026\", \"value\": \"\u2026\", \"ids\": [\"\u2026\"]}]}.\n"
        "- `name`: at most eight plain words naming the outcome the way a colleague would "
        "recognise it (\"Faster checkout at peak\"), never a list of technical changes.\n"
        "- `value`: one short sentence (under 30 words) on what the items add up to for the "
        "people they help, using only what the items say.\n"
        "- `ids`: the ids of the items in the theme, copied exactly.\n\n"
        "Rules: put an item in a theme only when it clearly belongs; an item that fits no theme is "
        "left out. Never put one item in two themes. A theme has at least two items and at most ";
    // The same constant caps the ids in `parse_themes`, so the prompt and the reader can't drift
    // apart.
    prompt += std::to_string(kThemeIdLimit);
    prompt +=
        ". Items from different projects go together only when they clearly serve the same "
        "outcome. Use only facts from the items; never invent a number, name or result. Leave out "
        "code, file paths, secrets, credentials and customer personal data. Keep any [path], "
        "[link], [client] or \u2039redacted\u203a marks as they are.";
    prompt += "\n\n<items>\n";
    prompt += items;
    prompt += "</items>";
    return prompt;
}

// None means that the answer has the wrong shape: not an object, or no `themes` array. An empty
// vector means that the shape was right but no theme held up. Faulty themes and ids are skipped
// one by one and don't fail the whole answer.
std::optional<std::vector<Theme>> parse_themes(const nlohmann::json& answer,
                                               const std::vector<std::string>& known_ids) {
    if (!answer.is_object())
        return std::nullopt;
    auto themes = answer.find("themes");
    if (themes == answer.end() || !themes->is_array())
        return std::nullopt;
    const std::set<std::string, std::less<>> known(known_ids.begin(), known_ids.end());
    std::set<std::string, std::less<>> used;
    std::vector<Theme> result;
    for (const nlohmann::json& element : *themes) {
        Theme theme;
        theme.name = base::clip_words(trimmed_member(element, "name"), 80);
        // Skipped before its ids are looked at, so a nameless theme claims nothing and later
        // themes can still use those ids.
        if (theme.name.empty())
            continue;
        if (auto ids = element.find("ids"); ids != element.end() && ids->is_array())
            for (const nlohmann::json& id : *ids) {
                if (!id.is_string())
                    continue;
                const std::string& text = id.get_ref<const std::string&>();
                // The first theme to list an id gets it. Ids that were never offered are dropped,
                // and a repeat within one theme is too, so ["a","a"] counts as one item.
                if (theme.ids.size() < kThemeIdLimit && known.contains(text) &&
                    !used.contains(text)) {
                    used.insert(text);
                    theme.ids.push_back(text);
                }
            }
        if (theme.ids.size() < 2) {
            // Gives the ids back before dropping the theme. If the first theme is ["a","zz"] and
            // "zz" is unknown, "a" is released, and a later ["a","b"] still has its two items.
            for (const std::string& id : theme.ids)
                used.erase(id);
            continue;
        }
        // Not required: a theme whose value is empty is still kept.
        theme.value = base::clip_words(trimmed_member(element, "value"), 240);
        result.push_back(std::move(theme));
    }
    return result;
}

nlohmann::ordered_json themes_json(const std::vector<Theme>& themes) {
    // Starts as an array so that no themes gives [] and not null; the ordered type keeps the keys
    // as name, value, ids.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Theme& theme : themes) {
        out.push_back({{"name", theme.name}, {"value", theme.value}, {"ids", theme.ids}});
    }
    return out;
}

}  // namespace kivo::processing
