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

std::size_t WordListIndex::slot_of(const WordListDigest& digest) const {
    const std::uint64_t tag = tag_of(digest);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(tag) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.entry == 0 || (slot.tag == tag && entries_[slot.entry - 1].digest == digest))
            return i;
    }
}

void WordListIndex::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, Slot{});
    for (std::size_t e = 0; e < entries_.size(); ++e)
        slots_[slot_of(entries_[e].digest)] = {tag_of(entries_[e].digest),
                                               static_cast<std::uint32_t>(e + 1)};
}

WordListIndex::Value& WordListIndex::operator[](const WordListDigest& digest) {
    if ((entries_.size() + 1) * 2 > slots_.size())
        grow();
    Slot& slot = slots_[slot_of(digest)];
    if (slot.entry == 0) {
        entries_.push_back({digest, std::nullopt});
        slot = {tag_of(digest), static_cast<std::uint32_t>(entries_.size())};
    }
    return entries_[slot.entry - 1].value;
}

const WordListIndex::Value* WordListIndex::find(const WordListDigest& digest) const {
    if (slots_.empty())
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
