/*
 * Tracks audio segments from sending until their transcripts arrive, keeping the audio for a
 * possible replay. commit_sent queues a summary and its audio, ledger_committed moves the oldest
 * pair under an item id, ledger_delta and ledger_completed count the text, and ledger_release lets
 * the audio go. The two pending queues run in parallel. held_samples covers the audio of both
 * pending commits and confirmed items, and trim_inflight_history brings it back within the budget.
 */
#include "desktop/signal/commit_ledger.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode_text.h"

namespace kivo::transcription {

namespace {

// Stops at zero, since the unsigned counter would otherwise wrap to a huge value and make the trim
// keep discarding audio.
void subtract_held(CommitLedger& ledger, std::uint64_t samples) {
    ledger.held_samples -= std::min(ledger.held_samples, samples);
}

void drop_oldest_pending(CommitLedger& ledger) {
    if (!ledger.pending_commits.empty())
        ledger.pending_commits.pop_front();
    if (!ledger.pending_audio.empty()) {
        subtract_held(ledger, ledger.pending_audio.front().size());
        ledger.pending_audio.pop_front();
    }
}

void erase_id(std::deque<std::string>& order, const std::string& id) {
    auto it = std::find(order.begin(), order.end(), id);
    if (it != order.end())
        order.erase(it);
}

// Decodes one scalar value at `i`, advancing it; an invalid or truncated sequence yields the
// replacement character and consumes one byte.
char32_t next_scalar(std::string_view text, std::size_t& i) {
    const base::Utf8Char d = base::decode_at(text, i);
    i += d.length;
    return d.c;
}

// Sums the logarithms of segment levels, so that the sum divided by levels is a mean log level.
// Energy 400 over 100 ms gives level 2 and adds about 0.693. A segment without speech or with a
// negligible level still counts in segments but not in levels, so the two can differ.
void add_side(SideStats& stats, const SegmentSummary& summary) {
    stats.segments += 1;
    stats.speech_ms += summary.speech_ms;
    if (summary.speech_ms == 0)
        return;
    double level = std::sqrt(summary.energy / summary.speech_ms);
    // Below the smallest f32 magnitude the logarithm is meaningless.
    if (!(level > std::ldexp(1.0, -150)))
        return;
    stats.log_level_sum += std::log(static_cast<double>(static_cast<float>(level)));
    stats.levels += 1;
}

}  // namespace

CommitLedger new_item_index() {
    return CommitLedger{};
}

std::uint64_t count_scalar_values(std::string_view text) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        next_scalar(text, i);
    return count;
}

// A word starts at each change from white space to anything else, so a run of several spaces
// between two words still gives 2.
std::uint64_t count_words(std::string_view text) {
    std::uint64_t words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        bool space = base::is_unicode_white_space(next_scalar(text, i));
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

void commit_sent(CommitLedger& ledger, const SegmentSummary& summary, std::vector<float> audio) {
    // Making room before the push keeps the queue within the cap: with cap 3 and 3 pending, the
    // oldest goes and the new one becomes the third.
    if (ledger.pending_commits.size() >= ledger.cap)
        drop_oldest_pending(ledger);
    SegmentSummary kept = summary;
    kept.samples = audio.size();
    ledger.pending_commits.push_back(kept);
    if (ledger.pending_audio.size() < ledger.pending_commits.size())
        ledger.pending_audio.emplace_back();
    // The newest entry is normally the empty one just added; if it held audio, that audio is
    // replaced and stops counting.
    subtract_held(ledger, ledger.pending_audio.back().size());
    ledger.held_samples += audio.size();
    ledger.pending_audio.back() = std::move(audio);
    trim_inflight_history(ledger);
}

// The confirmation brings only an id, so it is matched to the oldest pending commit; confirmations
// must therefore arrive in the order of sending.
void ledger_committed(CommitLedger& ledger, const std::string& item_id) {
    if (ledger.pending_commits.empty())
        return;
    SegmentSummary summary = ledger.pending_commits.front();
    ledger.pending_commits.pop_front();
    std::vector<float> audio;
    if (!ledger.pending_audio.empty()) {
        audio = std::move(ledger.pending_audio.front());
        ledger.pending_audio.pop_front();
    }
    if (!audio.empty()) {
        // Moving audio from pending to the item keeps held_samples; replacing an item's earlier
        // audio frees that audio, so its length stops counting.
        auto [it, inserted] = ledger.item_audio.try_emplace(item_id);
        if (inserted)
            ledger.audio_order.push_back(item_id);
        else
            subtract_held(ledger, it->second.first.size());
        it->second = {std::move(audio), summary};
    }
    // An id seen again gets the new summary but keeps its place, so item_order lists it once.
    if (ledger.item_summaries.insert_or_assign(item_id, summary).second)
        ledger.item_order.push_back(item_id);
    if (ledger.awaiting.size() < ledger.cap)
        ledger.awaiting.insert(item_id);
    // Past the cap the oldest summaries go. A transcript for such an item still counts its text,
    // but not its side's statistics.
    while (ledger.item_order.size() > ledger.cap) {
        ledger.item_summaries.erase(ledger.item_order.front());
        ledger.item_order.pop_front();
    }
}

void ledger_reject_oldest(CommitLedger& ledger) {
    ledger.rejected_commits += 1;
    drop_oldest_pending(ledger);
}

void ledger_delta(CommitLedger& ledger, const std::optional<std::string>& item_id,
                  std::string_view delta) {
    std::uint64_t chars = count_scalar_values(delta);
    ledger.delta_chars += chars;
    if (item_id)
        ledger.streamed_chars[*item_id] += chars;
}

void ledger_release(CommitLedger& ledger, const std::string& item_id) {
    ledger.awaiting.erase(item_id);
    auto it = ledger.item_audio.find(item_id);
    if (it != ledger.item_audio.end()) {
        subtract_held(ledger, it->second.first.size());
        ledger.item_audio.erase(it);
    }
    erase_id(ledger.audio_order, item_id);
}

void ledger_failed(CommitLedger& ledger, const std::string& item_id) {
    ledger_release(ledger, item_id);
    ledger.streamed_chars.erase(item_id);
    ledger.failed_segments += 1;
}

// Returns how many characters were streamed for the item and forgets that count, so a second call
// without new deltas returns 0. It leaves awaiting and the audio alone; ledger_release clears
// those. Text without an item id adds to the overall totals only.
std::uint64_t ledger_completed(CommitLedger& ledger, const std::optional<std::string>& item_id,
                               std::string_view text) {
    std::optional<SegmentSummary> summary;
    std::uint64_t streamed = 0;
    if (!item_id) {
        if (text.empty()) {
            ledger.empty_transcripts += 1;
            return 0;
        }
    } else {
        summary = summary_of(ledger, *item_id);
        auto it = ledger.streamed_chars.find(*item_id);
        if (it != ledger.streamed_chars.end()) {
            streamed = it->second;
            ledger.streamed_chars.erase(it);
        }
        std::size_t side = summary && summary->side == kSideCall ? 1 : 0;
        if (text.empty()) {
            ledger.empty_transcripts += 1;
            if (summary) {
                if (summary->is_short)
                    ledger.short_empty_transcripts += 1;
                ledger.empty_samples += summary->samples;
                if (streamed > 0) {
                    ledger.empty_streamed_segments += 1;
                    ledger.empty_streamed_chars += streamed;
                }
                add_side(ledger.empty_side[side], *summary);
            }
            return streamed;
        }
        if (summary)
            add_side(ledger.heard_side[side], *summary);
    }
    ledger.lines += 1;
    ledger.chars += count_scalar_values(text);
    ledger.words += count_words(text);
    return streamed;
}

std::optional<SegmentSummary> summary_of(const CommitLedger& ledger, const std::string& item_id) {
    auto it = ledger.item_summaries.find(item_id);
    if (it == ledger.item_summaries.end())
        return std::nullopt;
    return it->second;
}

// Gives up whole clips, confirmed items first and then pending ones, oldest first in each, until
// the total fits. With budget 100 and 150 held, clips of 40 and 30 go, leaving 80. A single clip
// above the budget is dropped too.
void trim_inflight_history(CommitLedger& ledger) {
    if (ledger.held_samples <= ledger.history_budget)
        return;
    auto give_up = [&](std::vector<float>& audio) {
        if (audio.empty())
            return;
        subtract_held(ledger, audio.size());
        // Swapping with an empty vector frees the memory, which clear() would not. The empty entry
        // stays, so the order holds and a replay can see the gap.
        std::vector<float>().swap(audio);
        ledger.trimmed = true;
    };
    for (const std::string& id : ledger.audio_order) {
        if (ledger.held_samples <= ledger.history_budget)
            return;
        auto it = ledger.item_audio.find(id);
        if (it != ledger.item_audio.end())
            give_up(it->second.first);
    }
    for (std::vector<float>& audio : ledger.pending_audio) {
        if (ledger.held_samples <= ledger.history_budget)
            return;
        give_up(audio);
    }
}

// Hands over confirmed items first and pending commits after them, since confirmations take the
// oldest pending commit, then empties the tracking state. Item summaries and running totals stay.
Replay take_for_replay(CommitLedger& ledger) {
    Replay replay;
    replay.lost = ledger.trimmed;
    replay.entries.reserve(ledger.audio_order.size() + ledger.pending_commits.size());
    for (const std::string& id : ledger.audio_order) {
        auto it = ledger.item_audio.find(id);
        if (it == ledger.item_audio.end())
            continue;
        replay.entries.push_back({std::move(it->second.first), it->second.second});
    }
    for (std::size_t i = 0; i < ledger.pending_commits.size(); ++i) {
        std::vector<float> audio;
        if (i < ledger.pending_audio.size())
            audio = std::move(ledger.pending_audio[i]);
        replay.entries.push_back({std::move(audio), ledger.pending_commits[i]});
    }
    // An entry without audio marks the replay as lost even if nothing was trimmed, for instance
    // when a still pending commit was sent with an empty clip.
    for (const ReplayEntry& entry : replay.entries)
        if (entry.audio.empty())
            replay.lost = true;
    ledger.pending_commits.clear();
    ledger.pending_audio.clear();
    ledger.audio_order.clear();
    ledger.item_audio.clear();
    ledger.awaiting.clear();
    ledger.streamed_chars.clear();
    ledger.held_samples = 0;
    return replay;
}

// Stays true after ledger_completed until ledger_release takes the id out of awaiting.
bool has_outstanding(const CommitLedger& ledger) {
    return !ledger.pending_commits.empty() || !ledger.awaiting.empty();
}

}  // namespace kivo::transcription
