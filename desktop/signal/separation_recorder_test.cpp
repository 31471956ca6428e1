/*
 * Runs the recorder against a real file in a temporary directory and checks the sealed bytes, the
 * index and the pending chunk. The fixture makes a new directory and recorder for each test; the
 * tests feed in audio, then read the recorder's fields or decrypt a record through its index
 * entry. Input is at 24 kHz and the counts checked are at 16 kHz.
 */
#include "desktop/signal/separation_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/signal/sample_format.h"

namespace kivo::capture {
namespace {

namespace fs = std::filesystem;

class SeparationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ is
        // taken from it afterwards.
        std::string pattern = (fs::temp_directory_path() / "kivo-separation-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        auto recorder = new_separation_recorder(root_ / "call.hold");
        ASSERT_TRUE(recorder) << recorder.error();
        recorder_ = std::move(*recorder);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<std::uint8_t> file_bytes() {
        std::ifstream in(recorder_.path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Opens record `i` of the file with the recorder's key.
    std::vector<float> open_record(std::size_t i) {
        std::vector<std::uint8_t> bytes = file_bytes();
        const SeparationIndexEntry& entry = recorder_.index.at(i);
        // A nonce of 12 bytes, two bytes a sample, then a tag of 16. A wrong offset or length
        // makes the decryption fail, so this also tests the index entry.
        std::span<const std::uint8_t> record(bytes.data() + entry.offset,
                                             12 + 2 * entry.samples + 16);
        auto plain = aes_gcm_open(recorder_.key, record.first<12>(), record.subspan(12));
        EXPECT_TRUE(plain);
        return plain ? pcm16_to_f32(*plain) : std::vector<float>{};
    }

    fs::path root_;
    SeparationRecorder recorder_;
};

// 36,000 samples at 24 kHz are 24,000 at 16 kHz: 16,000 are sealed and 8,000 stay pending.
TEST_F(SeparationTest, OneAndAHalfSecondsMakeOneSealedSecondAndKeepTheRest) {
    ASSERT_TRUE(record_call_audio(recorder_, 2.0, std::vector<float>(36'000, 0.5f)));
    ASSERT_EQ(recorder_.index.size(), 1u);
    EXPECT_EQ(recorder_.index[0].start_seconds, 2.0);
    EXPECT_EQ(recorder_.index[0].offset, 0u);
    EXPECT_EQ(recorder_.index[0].samples, 16'000u);
    EXPECT_EQ(file_bytes().size(), 12u + 32'016u);
    EXPECT_EQ(recorder_.chunk.size(), 8'000u);
    std::vector<float> first = open_record(0);
    ASSERT_EQ(first.size(), 16'000u);
    // 0.5 * 32767 is 16383.5, and the fraction is dropped.
    EXPECT_EQ(first[100], 16383 / 32767.0f);
}

// Six samples are far too few for a flush, so the converted values can be read from the pending
// chunk. The range is symmetric: its lower end is -32767, not -32768.
TEST_F(SeparationTest, ClampsSamplesLikeEveryPcmEncoder) {
    ASSERT_TRUE(record_call_audio(recorder_, 0.0,
                                  std::vector<float>{1.5f, 1.5f, 1.5f, -1.5f, -1.5f, -1.5f}));
    ASSERT_FALSE(recorder_.chunk.empty());
    EXPECT_EQ(recorder_.chunk.front(), 32767);
    EXPECT_EQ(recorder_.chunk.back(), -32767);
}

TEST_F(SeparationTest, AJumpInTimeClosesThePendingChunk) {
    ASSERT_TRUE(record_call_audio(recorder_, 1.0, std::vector<float>(2'400, 0.1f)));
    std::size_t pending = recorder_.chunk.size();
    double pending_end = 1.0 + pending / 16000.0;
    ASSERT_TRUE(record_call_audio(recorder_, pending_end + 0.06, std::vector<float>(2'400, 0.1f)));
    ASSERT_EQ(recorder_.index.size(), 1u);
    EXPECT_EQ(recorder_.index[0].samples, pending);
    EXPECT_EQ(recorder_.chunk_start, pending_end + 0.06);

    // Continuous audio joins the pending chunk.
    double end = recorder_.chunk_start + recorder_.chunk.size() / 16000.0;
    ASSERT_TRUE(record_call_audio(recorder_, end + 0.01, std::vector<float>(2'400, 0.1f)));
    EXPECT_EQ(recorder_.index.size(), 1u);
}

// Sets the counter instead of recording two hours. At the limit a call succeeds but stores
// nothing; being turned off is an error and is checked first, as the recorder is still at its
// limit in the second half.
TEST_F(SeparationTest, StopsTakingAudioAfterTwoHoursAndRefusesWhenTurnedOff) {
    recorder_.recorded_seconds = 7200;
    ASSERT_TRUE(record_call_audio(recorder_, 0.0, std::vector<float>(2'400, 0.1f)));
    EXPECT_TRUE(recorder_.chunk.empty());

    recorder_.turned_off = true;
    auto refused = record_call_audio(recorder_, 0.0, std::vector<float>(2'400, 0.1f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "turned off by the member");
}

TEST_F(SeparationTest, AFailedWriteGivesTheChunkUpAndMovesTheClocks) {
    ASSERT_TRUE(record_call_audio(recorder_, 0.0, std::vector<float>(2'400, 0.1f)));
    std::size_t pending = recorder_.chunk.size();
    FileHandle good = std::move(recorder_.file);
    // A read-only descriptor on the same file makes the write fail after the sealing has worked.
    recorder_.file = FileHandle(::open(recorder_.path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(flush_separation_chunk(recorder_));
    EXPECT_TRUE(recorder_.index.empty());
    EXPECT_EQ(recorder_.written, 0u);
    EXPECT_TRUE(recorder_.chunk.empty());
    EXPECT_DOUBLE_EQ(recorder_.recorded_seconds, pending / 16000.0);

    discard_separation_recorder(recorder_);
    EXPECT_FALSE(fs::exists(root_ / "call.hold"));
}

}  // namespace
}  // namespace kivo::capture
