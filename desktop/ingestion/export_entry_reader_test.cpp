/*
 * Drives ExportEntryReader from strings in memory, without a ZIP archive. BytesSource plays the
 * unpacked data, Harness wires it to a budget, a repair count and a progress log, and drain()
 * reads to the end as a parser would. The tests then compare the text handed out, the counts and
 * the refusals. Piece size and read step vary separately, so chunk borders and read borders fall
 * in different places.
 */
#include "desktop/ingestion/export_entry_reader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kivo::ingestion {
namespace {

// Hands out fixed bytes in pieces of a chosen size, as a decompressor would.
class BytesSource final : public EntrySource {
  public:
    BytesSource(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    std::expected<std::size_t, std::string> read(unsigned char* out, std::size_t size) override {
        // At the end the remaining length is 0, so the call returns 0, which is how a source
        // signals its end.
        const std::size_t n = std::min({size, piece_, bytes_.size() - at_});
        std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

// The progress callback captures this, so a Harness must stay where it was built; copying or
// moving it would leave the callback pointing at the old object.
struct Harness {
    std::shared_ptr<std::uint64_t> budget = std::make_shared<std::uint64_t>(kUnpackBudget);
    std::shared_ptr<std::uint64_t> repaired = std::make_shared<std::uint64_t>(0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::unique_ptr<ExportEntryReader> reader;

    Harness(std::string bytes, std::uint64_t limit = UINT64_MAX, std::size_t piece = 65536) {
        // Taken before bytes is moved into the source.
        const std::uint64_t declared = bytes.size();
        reader = std::make_unique<ExportEntryReader>(
            std::make_unique<BytesSource>(std::move(bytes), piece), limit, declared, budget,
            repaired, [this](std::uint64_t read, std::uint64_t total) {
                progress.emplace_back(read, total);
            });
    }
    // Everything the parser would see, read `step` bytes at a time.
    std::expected<std::string, std::string> drain(std::size_t step = 65536) {
        // Text gathered before an error is discarded; the caller gets only the error.
        std::string out;
        std::vector<char> buffer(step);
        for (;;) {
            auto got = reader->read(buffer.data(), step);
            if (!got)
                return std::unexpected(got.error());
            if (*got == 0)
                return out;
            out.append(buffer.data(), *got);
        }
    }
};

TEST(ExportEntryReader, RepairsAndPassesStringContent) {
    struct Case {
        std::string in;
        std::string out;
        std::uint64_t repairs;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split after \xFF because a hex escape would otherwise swallow the
    // following b as another digit.
    const std::vector<Case> cases = {
        {R"(["ok \"q\" \n"])", R"(["ok \"q\" \n"])", 0},
        {"[\"a\xFF" "b\"]", "[\"a" + fffd + "b\"]", 1},
        {"[\"\xC3\xA9\xE2\x82\xAC\"]", "[\"\xC3\xA9\xE2\x82\xAC\"]", 0},
        {"[\"\xE0\x80x\"]", "[\"" + fffd + fffd + "x\"]", 2},  // overlong lead, then a stray byte
        {"[\"\x01\"]", "[\"" + fffd + "\"]", 1},
        {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])", 0},
        {R"(["\ud83dx"])", "[\"" + fffd + "x\"]", 1},
        {R"(["\ude00"])", "[\"" + fffd + "\"]", 1},
        {R"(["\q"])", "[\"" + fffd + "q\"]", 1},
        {R"(["\u12G4"])", "[\"" + fffd + "G4\"]", 1},
        {"[\xFF]", "[\xFF]", 0},  // outside strings bytes pass; the parser refuses them
    };
    for (const Case& c : cases) {
        // One-byte pieces end a chunk inside every escape and character, which shows that the scan
        // state survives from one fill() to the next.
        for (std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
            Harness h(c.in, UINT64_MAX, piece);
            auto out = h.drain();
            ASSERT_TRUE(out) << c.in;
            EXPECT_EQ(*out, c.out) << c.in;
            EXPECT_EQ(*h.repaired, c.repairs) << c.in;
        }
    }
}

TEST(ExportEntryReader, RepairCountRisesWhenTheParserReachesTheMark) {
    Harness h("[\"aaaa\",\"b\xFF\"]");
    char byte;
    std::string seen;
    // Reading one byte at a time: nothing is counted before the replacement's first byte.
    while (seen.find("b") == std::string::npos) {
        ASSERT_EQ(*h.reader->read(&byte, 1), 1u);
        seen.push_back(byte);
    }
    EXPECT_EQ(*h.repaired, 0u);
    ASSERT_EQ(*h.reader->read(&byte, 1), 1u);
    // The replacement takes three bytes, and its count is added in full with the first.
    EXPECT_EQ(*h.repaired, 1u);
    // A large read stops at a mark, so bytes before it never carry its count along.
    Harness big("[\"aaaa\",\"b\xFF\"]");
    char buffer[64];
    // The ten bytes are the bracket, the quoted aaaa, the comma, the opening quote and b; the mark
    // stands at position 10.
    EXPECT_EQ(*big.reader->read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(*big.repaired, 0u);
}

TEST(ExportEntryReader, CutsLongStringsWhileStreaming) {
    // The second string has one byte of room left when its two-byte character arrives, so the
    // whole character is dropped and 47,999 bytes remain. Cutting is not a repair, hence the count
    // of 0.
    std::string in = "[\"" + std::string(100'000, 'a') + "\",\"" + std::string(47'999, 'b') +
                     "\xC3\xA9\"]";
    Harness h(in, UINT64_MAX, 4096);
    auto out = h.drain(777);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[\"" + std::string(48'000, 'a') + "\",\"" + std::string(47'999, 'b') + "\"]");
    EXPECT_EQ(*h.repaired, 0u);
}

TEST(ExportEntryReader, RefusesDeepNestingOnTheFirstRead) {
    // All 400 bytes arrive in one chunk, so the 129th bracket is met while filling, before
    // anything is handed out. The last check shows that the refusal persists.
    Harness h(std::string(200, '[') + std::string(200, ']'));
    char buffer[16];
    auto first = h.reader->read(buffer, sizeof buffer);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), kTooDeep);
    EXPECT_TRUE(h.reader->nested_too_deep());
    EXPECT_FALSE(h.reader->read(buffer, sizeof buffer));
}

TEST(ExportEntryReader, StopsPastItsLimitAndTheSharedBudget) {
    // The first chunk of 65,536 bytes fits under 100,000; the second brings the total to 131,072
    // and is refused.
    Harness limited(std::string(200'000, ' '), 100 * 1000);
    auto out = limited.drain();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kPastBudget);
    EXPECT_TRUE(limited.reader->budget_exceeded());

    // Here the entry's own limit is open and the shared budget stops it: after the first chunk
    // 34,464 remain, less than the next 65,536.
    Harness budgeted(std::string(200'000, ' '));
    *budgeted.budget = 100'000;
    EXPECT_FALSE(budgeted.drain());
    EXPECT_TRUE(budgeted.reader->budget_exceeded());

    Harness fits(std::string(200'000, ' '));
    EXPECT_TRUE(fits.drain());
    // An entry that fits is charged exactly the bytes it unpacked.
    EXPECT_EQ(*fits.budget, kUnpackBudget - 200'000);
}

TEST(ExportEntryReader, ReportsProgressEveryFourMebibytes) {
    Harness small(std::string(4 * 1024 * 1024 - 1, ' '));
    ASSERT_TRUE(small.drain());
    EXPECT_TRUE(small.progress.empty());

    // Chunks of 65,536 bytes land exactly on 4 MiB and 8 MiB; the next report would be due at 12
    // MiB, which 10 MiB never reaches.
    const std::uint64_t size = 10 * 1024 * 1024;
    Harness h(std::string(size, ' '));
    ASSERT_TRUE(h.drain());
    ASSERT_EQ(h.progress.size(), 2u);
    EXPECT_EQ(h.progress[0], std::make_pair(kProgressStep, size));
    EXPECT_EQ(h.progress[1], std::make_pair(2 * kProgressStep, size));
}

}  // namespace
}  // namespace kivo::ingestion
