#include "desktop/processing/sha256_batch.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "desktop/processing/phrase_hasher.h"

namespace kivo::work_notes {
namespace {

WordListDigest openssl_sha256(const std::string& message) {
    WordListDigest out;
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data());
    return out;
}

// Every kernel this processor runs, each test once per kernel.
class EachKernel : public ::testing::TestWithParam<Sha256Kernel> {};

std::string kernel_test_name(const ::testing::TestParamInfo<Sha256Kernel>& info) {
    return std::string(sha256_kernel_name(info.param));
}

INSTANTIATE_TEST_SUITE_P(Here, EachKernel, ::testing::ValuesIn(sha256_kernels_here()),
                         kernel_test_name);

// The salts put "salt:" just short of, at and past the place where the length field no longer
// fits its block, and past whole blocks; the phrases run from empty past four blocks, so every
// message length crosses each boundary, and all go in one call so lanes mix lengths.
TEST_P(EachKernel, BatchedDigestsAgreeWithOpenSsl) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (std::size_t salt_length : {0, 1, 55, 56, 63, 64, 200}) {
        std::string salt(salt_length, 's');
        for (char& c : salt)
            c = static_cast<char>(letter(random));
        const PhraseHasher hasher(salt, GetParam());
        ASSERT_EQ(hasher.kernel(), GetParam());

        // Phrase lengths 0 to 300 in a shuffled order, one to four words each.
        std::vector<std::size_t> lengths(301);
        std::iota(lengths.begin(), lengths.end(), 0);
        std::shuffle(lengths.begin(), lengths.end(), random);
        std::vector<std::string> texts;
        std::vector<std::vector<std::string_view>> words;
        texts.reserve(lengths.size());
        for (std::size_t length : lengths) {
            std::string text(length, 'x');
            for (char& c : text)
                c = static_cast<char>(letter(random));
            const std::size_t cuts = std::min<std::size_t>(length / 3, 3);
            for (std::size_t cut = 1; cut <= cuts; ++cut)
                text[length * cut / (cuts + 1)] = ' ';
            texts.push_back(std::move(text));
        }
        for (const std::string& text : texts) {
            std::vector<std::string_view> parts;
            std::size_t start = 0;
            for (std::size_t at = text.find(' '); at != std::string::npos;
                 start = at + 1, at = text.find(' ', start))
                parts.push_back(std::string_view(text).substr(start, at - start));
            parts.push_back(std::string_view(text).substr(start));
            words.push_back(std::move(parts));
        }
        std::vector<std::span<const std::string_view>> phrases(words.begin(), words.end());
        std::vector<WordListDigest> out(phrases.size());
        hasher.digests(phrases, out);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const WordListDigest expected = openssl_sha256(salt + ":" + texts[i]);
            EXPECT_EQ(out[i], expected) << "salt " << salt_length << ", phrase " << lengths[i];
            EXPECT_EQ(hasher.digest(phrases[i]), expected)
                << "salt " << salt_length << ", phrase " << lengths[i] << ", one at a time";
        }
    }
}

// The kernel itself against the plain code: random states and blocks, every count around its
// width (a short last group leaves lanes unused), and several blocks chained on each state.
TEST_P(EachKernel, CompressesLikeThePortablePath) {
    const Sha256Batch batch = sha256_batch(GetParam());
    ASSERT_EQ(batch.kernel, GetParam());
    const Sha256Batch portable = sha256_batch(Sha256Kernel::portable);
    std::mt19937 random(13);
    for (std::size_t count = 0; count <= 3 * batch.width + 3; ++count) {
        std::vector<Sha256State> expected(count), got(count);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::uint32_t& word : expected[i])
                word = static_cast<std::uint32_t>(random());
            got[i] = expected[i];
        }
        std::vector<Sha256State*> expected_states, got_states;
        for (std::size_t i = 0; i < count; ++i) {
            expected_states.push_back(&expected[i]);
            got_states.push_back(&got[i]);
        }
        for (int chained = 0; chained < 3; ++chained) {
            std::vector<std::uint8_t> data(64 * count);
            for (std::uint8_t& byte : data)
                byte = static_cast<std::uint8_t>(random());
            std::vector<const std::uint8_t*> blocks;
            for (std::size_t i = 0; i < count; ++i)
                blocks.push_back(data.data() + 64 * i);
            portable.compress(expected_states.data(), blocks.data(), count);
            batch.compress(got_states.data(), blocks.data(), count);
        }
        EXPECT_EQ(got, expected) << count << " messages";
    }
}

// Digests through the kernel equal those of the portable path, for a window of prose-like
// phrases: the way the word-list pass uses it.
TEST_P(EachKernel, PhraseDigestsMatchThePortablePath) {
    const std::vector<std::string_view> words{
        "the", "billing", "job", "retries", "moved", "to", "a", "queue", "café", "naïve",
        "northwind", "traders", "x", "", "internationalisation", "p99"};
    std::vector<std::span<const std::string_view>> phrases;
    for (std::size_t first = 0; first < words.size(); ++first)
        for (std::size_t n = 1; n <= 4 && first + n <= words.size(); ++n)
            phrases.push_back(std::span(words).subspan(first, n));
    for (std::string_view salt : {"", "pepper", "a-workspace-salt-of-forty-bytes-or-so-00"}) {
        const PhraseHasher portable(salt, Sha256Kernel::portable);
        const PhraseHasher kernel(salt, GetParam());
        std::vector<WordListDigest> expected(phrases.size()), got(phrases.size());
        portable.digests(phrases, expected);
        kernel.digests(phrases, got);
        EXPECT_EQ(got, expected) << "salt \"" << salt << "\"";
    }
}

TEST(Sha256Kernels, PortableAlwaysThereAndFastestIsOneOfThem) {
    const auto& here = sha256_kernels_here();
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(here.front(), Sha256Kernel::portable);
    EXPECT_NE(std::find(here.begin(), here.end(), sha256_fastest_kernel()), here.end());
}

}  // namespace
}  // namespace kivo::work_notes
