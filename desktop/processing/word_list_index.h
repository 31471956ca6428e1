#pragma once
// The workspace word list in memory: salted phrase digests and what each one stands for.
//
// Redacting looks up every phrase of every text, and nearly all of them miss. A miss is nearly
// always told by two bits of a small filter (a few kilobytes, which stay in the nearest cache);
// past it, one probe of a table of 64-bit tags (no division, no pointer chase), and only a
// matching tag compares the whole digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::work_notes {

// The raw SHA-256 of "salt:phrase": what a word-list entry is looked up by.
using WordListDigest = std::array<std::uint8_t, 32>;

class WordListIndex {
  public:
    // The entry's replacement text, or none to block.
    using Value = std::optional<std::string>;

    // The digest's entry, added (blocking) when it is missing. A reference stays valid until the
    // next entry is added.
    Value& operator[](const WordListDigest& digest);
    // The digest's entry, or null when there is none.
    const Value* find(const WordListDigest& digest) const;
    // The digest's entry; aborts when there is none (a caller's mistake).
    const Value& at(const WordListDigest& digest) const;
    std::size_t count(const WordListDigest& digest) const { return find(digest) ? 1 : 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

  private:
    struct Entry {
        WordListDigest digest;
        Value value;
    };
    // An empty slot has `entry` 0; otherwise `entry` is the entry's position plus one and `tag`
    // its digest's first eight bytes (the digest is uniform: any eight bytes spread well).
    struct Slot {
        std::uint64_t tag = 0;
        std::uint32_t entry = 0;
    };
    std::size_t slot_of(const WordListDigest& digest) const;
    void grow();
    // The filter's two bits for a digest, from bytes the slot number does not use.
    std::pair<std::size_t, std::size_t> filter_bits(const WordListDigest& digest) const;
    void add_to_filter(const WordListDigest& digest);

    std::vector<Entry> entries_;
    std::vector<Slot> slots_;  // a power of two, at most half full
    // Every entry sets its two bits.
    std::vector<std::uint64_t> filter_;
};

}  // namespace kivo::work_notes
