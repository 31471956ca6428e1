#pragma once
// Plain records that the Story-sources rooms hand each other: the texts of a note's card, its four
// sections, and a feature branch of coding work waiting for its pull request. Data only; the store
// keeps them, the card texts fill them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::stories {

struct CardText {
    std::string title;
    std::string text;
};

struct NoteSections {
    std::optional<std::string> what;
    std::optional<std::string> why;
    std::optional<std::string> decision;
    std::optional<std::string> reuse;
    bool any() const { return what || why || decision || reuse; }
    bool operator==(const NoteSections&) const = default;
};

// One feature branch of coding work waiting for its pull request.
struct PendingWork {
    std::string key;
    std::string cwd;
    std::string branch;
    std::string tool;
    std::optional<std::string> first_ts;
    std::optional<std::string> last_ts;
    std::map<std::string, std::uint32_t> session_prompts;
    std::vector<std::string> asks;
    std::vector<std::string> commits;
    std::int64_t last_seen_at = 0;
    std::int64_t next_check_at = 0;
    std::optional<std::string> origin;
    std::optional<std::string> branch_key;
    bool operator==(const PendingWork&) const = default;
};

}  // namespace kivo::stories
