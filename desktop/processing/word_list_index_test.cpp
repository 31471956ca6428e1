#include "desktop/processing/word_list_index.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace kivo::work_notes {
namespace {

WordListDigest random_digest(std::mt19937_64& random) {
    WordListDigest digest;
    for (std::uint8_t& byte : digest)
        byte = static_cast<std::uint8_t>(random());
    return digest;
}

// Through every growth of the table and filter, the index answers as a plain map does, for the
// digests it holds and for ones it does not, including ones that share its entries' first bytes
// (the tag) or filter bytes.
TEST(WordListIndex, AnswersAsAMapDoesThroughGrowth) {
    std::mt19937_64 random(27);
    WordListIndex index;
    std::map<WordListDigest, WordListIndex::Value> expected;
    std::vector<WordListDigest> held;
    for (std::size_t n = 0; n < 3000; ++n) {
        WordListDigest digest = random_digest(random);
        WordListIndex::Value value;
        if (n % 3 != 0)
            value = "R" + std::to_string(n);
        index[digest] = value;
        expected[digest] = value;
        held.push_back(digest);
        if (n % 7 == 0) {  // the same digest again: the entry is replaced, not added
            index[digest] = std::string("again");
            expected[digest] = std::string("again");
        }
    }
    ASSERT_EQ(index.size(), expected.size());
    for (const auto& [digest, value] : expected) {
        const WordListIndex::Value* found = index.find(digest);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, value);
        EXPECT_EQ(index.count(digest), 1u);
    }
    std::size_t absent = 0;
    for (const WordListDigest& digest : held) {
        for (std::size_t part : {0, 8, 31}) {  // the tag, the filter bytes, the rest
            WordListDigest near = digest;
            near[part] ^= 1;
            if (expected.count(near) == 0) {
                EXPECT_EQ(index.find(near), nullptr);
                ++absent;
            }
        }
    }
    EXPECT_GT(absent, 0u);
    for (int n = 0; n < 10000; ++n)
        EXPECT_EQ(index.find(random_digest(random)), nullptr);
}

TEST(WordListIndex, EmptyIndexFindsNothing) {
    const WordListIndex index;
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.find(WordListDigest{}), nullptr);
}

}  // namespace
}  // namespace kivo::work_notes
