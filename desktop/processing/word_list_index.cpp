/*
 * Stores word-list entries in insertion order and finds them through an open-addressed table of
 * entry numbers with a bit filter in front. Adding through `operator[]` writes the entry, its slot
 * and its filter bits together, and `grow` rebuilds the table and filter from the entries. `find`
 * asks the filter first and probes the table only when both bits are set.
 */
#include "desktop/processing/word_list_index.h"

#include <cstdlib>
#include <cstring>

namespace kivo::work_notes {

namespace {

std::uint64_t tag_of(const WordListDigest& digest) {
    std::uint64_t tag;
    std::memcpy(&tag, digest.data(), sizeof tag);
    return tag;
}

}  // namespace

// Returns the digest's slot, or the free slot where it belongs. Needs a non-empty table with a
// free slot, or the loop would not end; growing at half full provides that.
std::size_t WordListIndex::slot_of(const WordListDigest& digest) const {
    const std::uint64_t tag = tag_of(digest);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(tag) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.entry == 0 || (slot.tag == tag && entries_[slot.entry - 1].digest == digest))
            return i;
    }
}

// The mask works because the bit count is a power of two: 16 slots give 4 words, or 256 bits.
std::pair<std::size_t, std::size_t> WordListIndex::filter_bits(const WordListDigest& digest) const {
    std::uint64_t bits;
    std::memcpy(&bits, digest.data() + 8, sizeof bits);
    const std::size_t mask = filter_.size() * 64 - 1;
    return {static_cast<std::size_t>(bits) & mask, static_cast<std::size_t>(bits >> 32) & mask};
}

void WordListIndex::add_to_filter(const WordListDigest& digest) {
    auto [first, second] = filter_bits(digest);
    filter_[first / 64] |= std::uint64_t{1} << (first % 64);
    filter_[second / 64] |= std::uint64_t{1} << (second % 64);
}

void WordListIndex::grow() {
    // Sixteen filter bits a slot: with the table at most half full, at least 32 bits an entry.
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, Slot{});
    filter_.assign(slots_.size() * 16 / 64, 0);
    // Both positions depend on the table size, so every entry is placed again; entry numbers don't
    // change.
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        slots_[slot_of(entries_[e].digest)] = {tag_of(entries_[e].digest),
                                               static_cast<std::uint32_t>(e + 1)};
        add_to_filter(entries_[e].digest);
    }
}

WordListIndex::Value& WordListIndex::operator[](const WordListDigest& digest) {
    // Growth must come before the slot reference is taken, as it replaces the slots. With 16
    // slots, 8 entries fit; the ninth makes 18 > 16 and doubles the table.
    if ((entries_.size() + 1) * 2 > slots_.size())
        grow();
    Slot& slot = slots_[slot_of(digest)];
    if (slot.entry == 0) {
        entries_.push_back({digest, std::nullopt});
        slot = {tag_of(digest), static_cast<std::uint32_t>(entries_.size())};
        add_to_filter(digest);
    }
    return entries_[slot.entry - 1].value;
}

const WordListIndex::Value* WordListIndex::find(const WordListDigest& digest) const {
    if (slots_.empty())
        return nullptr;
    auto [first, second] = filter_bits(digest);
    // One clear bit proves absence. Two set bits may come from other entries, so the table
    // decides.
    if (!(filter_[first / 64] >> (first % 64) & 1) || !(filter_[second / 64] >> (second % 64) & 1))
        return nullptr;
    const Slot& slot = slots_[slot_of(digest)];
    return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].value;
}

const WordListIndex::Value& WordListIndex::at(const WordListDigest& digest) const {
    const Value* value = find(digest);
    if (!value)
        std::abort();
    return *value;
}

}  // namespace kivo::work_notes
