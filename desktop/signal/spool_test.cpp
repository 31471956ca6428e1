/*
 * Checks the spool against real files: what is written, how many bytes it takes, how damage is
 * answered and when files go away. Each fixture test works below its own temporary folder. Several
 * tests go around the spool's functions and change bytes, descriptors or positions directly, using
 * the layout of length, 12-byte nonce, ciphertext and 16-byte tag. One test exchanges records with
 * a Node program, so that encoding and sealing are not checked only against this code itself.
 */
#include "desktop/signal/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "desktop/signal/test_audio.h"

namespace kivo::capture {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in the string itself, so pattern then holds the real path. dir_
        // is not created here, so create_spool has to make it.
        std::string pattern = (fs::temp_directory_path() / "kivo-spool-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "kivo-capture-spool";
    }
    void TearDown() override { fs::remove_all(root_); }

    Spool make_spool() {
        auto spool = create_spool(dir_);
        EXPECT_TRUE(spool) << spool.error();
        return std::move(*spool);
    }

    std::vector<std::uint8_t> file_bytes(const Spool& spool) {
        std::ifstream in(spool.path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Overwrites one byte of the spool file.
    void poke(const Spool& spool, std::uint64_t offset, std::uint8_t value) {
        ASSERT_EQ(::pwrite(spool.file.get(), &value, 1, static_cast<off_t>(offset)), 1);
    }

    // Fatal assertions need a function returning void, so failures are recorded and a default item
    // is returned for the test to go on.
    OutboxItem read_item(Spool& spool) {
        auto item = read_spool_record(spool);
        EXPECT_TRUE(item) << item.error();
        EXPECT_TRUE(item && *item);
        return item && *item ? std::move(**item) : OutboxItem{};
    }

    // A successful read gives a text that matches none of the spool's errors, so the comparison in
    // the test fails.
    std::string read_error(Spool& spool) {
        auto item = read_spool_record(spool);
        return item ? "no error" : item.error();
    }

    fs::path root_;
    fs::path dir_;
};

CommitMarker sample_marker() {
    CommitMarker m;
    m.side = 1;
    m.start = 12.625;
    m.is_short = true;
    m.speech_ms = 4321;
    // Not exact in binary, so the marker compares equal only if all eight bytes of the double come
    // back.
    m.energy = 0.123456789;
    return m;
}

TEST_F(SpoolTest, RecordsRoundTripInOrderWithSixteenBitSamples) {
    Spool spool = make_spool();
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(spool.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string name = spool.path.filename().string();
    EXPECT_EQ(name.size(), 32u + 6u);
    // The first character that isn't a hex digit is the dot after the 32 digits of 16 random
    // bytes.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_TRUE(name.ends_with(".spool"));

    // Covers the conversion to 16 bits: 1.5 is clamped to 1, NaN becomes 0, and fractions are cut
    // off, not rounded. 0.99999 x 32767 is 32766.67 and gives 32766; 0.5 gives 16383.
    std::vector<float> audio = {1.5f, -1.0f, 0.99999f, std::numeric_limits<float>::quiet_NaN(),
                                0.5f};
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::audio_item(audio)));
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::commit_item(sample_marker())));
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::clear_item()));
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::audio_item({})));
    EXPECT_EQ(spool.kinds, (std::deque<std::uint8_t>{0, 1, 2, 0}));
    EXPECT_EQ(spool.samples, 5u);
    // 4 + 12 + (5 + 10) + 16, 4 + 12 + 23 + 16, 4 + 12 + 1 + 16, 4 + 12 + 5 + 16.
    EXPECT_EQ(spool.write_pos, 47u + 55u + 33u + 37u);

    OutboxItem a = read_item(spool);
    EXPECT_EQ(a.kind, OutboxKind::Audio);
    ASSERT_EQ(a.audio.size(), 5u);
    EXPECT_EQ(a.audio[0], 1.0f);
    EXPECT_EQ(a.audio[1], -1.0f);
    EXPECT_EQ(a.audio[2], 32766 / 32767.0f);
    EXPECT_EQ(a.audio[3], 0.0f);
    EXPECT_EQ(a.audio[4], 16383 / 32767.0f);
    EXPECT_EQ(spool.samples, 0u);
    OutboxItem m = read_item(spool);
    EXPECT_EQ(m.kind, OutboxKind::Commit);
    EXPECT_EQ(m.marker, sample_marker());
    EXPECT_EQ(read_item(spool).kind, OutboxKind::Clear);
    OutboxItem empty = read_item(spool);
    EXPECT_EQ(empty.kind, OutboxKind::Audio);
    EXPECT_TRUE(empty.audio.empty());

    // The last record read: the file is cut and the next record goes to offset 0.
    EXPECT_EQ(spool.read_pos, 0u);
    EXPECT_EQ(spool.write_pos, 0u);
    EXPECT_TRUE(file_bytes(spool).empty());
    auto none = read_spool_record(spool);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::clear_item()));
    EXPECT_EQ(spool.write_pos, 33u);
}

TEST_F(SpoolTest, DamagedRecordsAreRefusedAndConsumed) {
    struct Case {
        // Bytes 0 to 3 are the length, 4 to 15 the nonce, 16 the one ciphertext byte and 17 to 32
        // the tag, so the cases hit each part after the length once.
        std::uint64_t offset;  // within the first record (4 + 12 + 1 + 16 bytes: a clear)
        const char* what;
    };
    for (const Case& c : {Case{5, "nonce"}, Case{16, "ciphertext"}, Case{20, "tag"}}) {
        Spool spool = make_spool();
        ASSERT_TRUE(write_spool_record(spool, OutboxItem::clear_item()));
        ASSERT_TRUE(write_spool_record(spool, OutboxItem::commit_item(sample_marker())));
        std::uint8_t byte = file_bytes(spool)[c.offset];
        // Flipping a bit of the byte read back makes certain it changes, whatever the random key
        // and nonce gave.
        poke(spool, c.offset, byte ^ 0x01);
        EXPECT_EQ(read_error(spool), "open failed") << c.what;
        EXPECT_EQ(spool.read_pos, 33u) << c.what;
        EXPECT_EQ(read_item(spool).kind, OutboxKind::Commit) << c.what;
    }
}

TEST_F(SpoolTest, RecordLengthsBelowANonceAreShort) {
    Spool spool = make_spool();
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::clear_item()));
    // The length of a clear is 29 (12 + 1 + 16), so its low byte alone holds it; writing 11 puts
    // it one below the nonce size.
    poke(spool, 0, 11);
    poke(spool, 1, 0);
    EXPECT_EQ(read_error(spool), "short spool record");

    Spool other = make_spool();
    ASSERT_TRUE(write_spool_record(other, OutboxItem::clear_item()));
    // Twelve passes the length check, but nothing remains after the nonce, not even a tag, so
    // opening fails.
    poke(other, 0, 12);
    EXPECT_EQ(read_error(other), "open failed");
}

TEST_F(SpoolTest, AnInterruptedWriteIsOverwrittenByTheNextRecord) {
    Spool spool = make_spool();
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::audio_item({0.25f, -0.25f})));
    std::uint64_t end = spool.write_pos;
    // What a write cut short leaves behind: part of a record past the end.
    std::vector<std::uint8_t> junk(20, 0xee);
    ASSERT_EQ(::pwrite(spool.file.get(), junk.data(), junk.size(), static_cast<off_t>(end)), 20);

    // A failing write changes nothing.
    FileHandle good = std::move(spool.file);
    spool.file = FileHandle(::open(spool.path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(write_spool_record(spool, OutboxItem::clear_item()));
    EXPECT_EQ(spool.write_pos, end);
    EXPECT_EQ(spool.kinds.size(), 1u);
    spool.file = std::move(good);

    // At 55 bytes the commit record covers all 20 junk bytes.
    ASSERT_TRUE(write_spool_record(spool, OutboxItem::commit_item(sample_marker())));
    EXPECT_EQ(read_item(spool).audio.size(), 2u);
    EXPECT_EQ(read_item(spool).marker, sample_marker());
}

TEST_F(SpoolTest, EachSpoolHasItsOwnNameAndKey) {
    Spool first = make_spool();
    Spool second = make_spool();
    EXPECT_NE(first.path, second.path);
    EXPECT_FALSE(
        std::equal(first.key.bytes().begin(), first.key.bytes().end(), second.key.bytes().begin()));
    ASSERT_TRUE(write_spool_record(first, OutboxItem::clear_item()));
    ASSERT_TRUE(write_spool_record(second, OutboxItem::clear_item()));
    // Both records are clears of 33 bytes, so the copy fits exactly, with a valid length and its
    // own nonce. The key is all that doesn't match, which is what the error shows.
    std::vector<std::uint8_t> record = file_bytes(first);
    ASSERT_EQ(::pwrite(second.file.get(), record.data(), record.size(), 0),
              static_cast<ssize_t>(record.size()));
    EXPECT_EQ(read_error(second), "open failed");
}

TEST_F(SpoolTest, GivingUpDeletesTheFile) {
    fs::path path;
    {
        Spool spool = make_spool();
        path = spool.path;
        ASSERT_TRUE(write_spool_record(spool, OutboxItem::clear_item()));
        // The emptied source lives until the end of the block, after moved, because locals are
        // destroyed in reverse order. The file must survive the move, then vanish with its new
        // owner.
        Spool moved = std::move(spool);
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(ParseSpoolItem, AcceptsOnlyWellFormedPlaintexts) {
    std::vector<std::uint8_t> audio_short = {0, 3, 0, 0, 0, 1, 0, 2, 0};  // announces 3, holds 2
    // One sample needs 7 of the 9 bytes; 0x7fff is 32767, the full scale, and reads as 1.0.
    std::vector<std::uint8_t> audio_extra = {0, 1, 0, 0, 0, 0xff, 0x7f, 9, 9};  // trailing bytes
    std::vector<std::uint8_t> marker(23, 0);
    marker[0] = 1;
    marker[1] = 2;  // any side byte but 1 reads as the microphone
    std::vector<std::uint8_t> marker_short(marker.begin(), marker.end() - 1);
    EXPECT_FALSE(parse_spool_item({}));
    EXPECT_FALSE(parse_spool_item(audio_short));
    EXPECT_FALSE(parse_spool_item(marker_short));
    EXPECT_FALSE(parse_spool_item(std::vector<std::uint8_t>{3}));
    EXPECT_FALSE(parse_spool_item(std::vector<std::uint8_t>{0, 1, 0}));
    auto extra = parse_spool_item(audio_extra);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->audio, std::vector<float>{1.0f});
    auto side = parse_spool_item(marker);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->marker.side, 0);
    auto clear = parse_spool_item(std::vector<std::uint8_t>{2, 7, 7});
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->kind, OutboxKind::Clear);
}

TEST_F(SpoolTest, SweepDeletesFilesAndLinksButNotFoldersOrLinkTargets) {
    purge_spool_dir(dir_);  // missing: nothing happens
    fs::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "a.spool") << "x";
    std::ofstream(dir_ / "b.spool") << "y";
    fs::path outside = root_ / "outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, dir_ / "link.spool");
    purge_spool_dir(dir_);
    EXPECT_FALSE(fs::exists(dir_ / "a.spool"));
    EXPECT_FALSE(fs::exists(dir_ / "b.spool"));
    // is_symlink looks at the link itself, while exists would follow it to the target.
    EXPECT_FALSE(fs::is_symlink(dir_ / "link.spool"));
    EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
    EXPECT_TRUE(fs::exists(outside));

    // A spill folder that is itself a link is not followed.
    fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "victim") << "z";
    fs::path linked = root_ / "linked";
    fs::create_directory_symlink(elsewhere, linked);
    purge_spool_dir(linked);
    EXPECT_TRUE(fs::exists(elsewhere / "victim"));
}

TEST_F(SpoolTest, ASpillFolderThatIsALinkIsRefused) {
    // The target is an ordinary folder of this user, so the link is the only ground for refusal,
    // and it must stay empty: no file may be made through the link.
    fs::path target = root_ / "target";
    fs::create_directories(target);
    fs::create_directory_symlink(target, dir_);
    auto spool = create_spool(dir_);
    ASSERT_FALSE(spool);
    EXPECT_EQ(spool.error(), "the spill folder is not a plain folder");
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(SpoolTest, SpillFolderIsPrivateUnderTheRuntimeFolder) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_RUNTIME_DIR")
            return root_.string();
        return std::nullopt;
    };
    auto folder = spill_folder(env);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir_);
    struct stat st {};
    // The folder is there before any spool is created, so spill_folder itself makes it. lstat
    // would show a link as a link.
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A copy of the spool's own helper, which sits in an unnamed namespace and can't be called from
// here.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xf]);
    }
    return out;
}

TEST_F(SpoolTest, AnIndependentAesGcmPeerReadsAndWritesRecords) {
    if (!testing::program_exists("node"))
        GTEST_SKIP() << "node is not installed";
    const char* source = std::getenv("KIVO_SOURCE_DIR");
    fs::path script = fs::path(source ? source : ".") / "desktop/signal/testdata/aes_gcm_peer.js";
    ASSERT_TRUE(fs::exists(script)) << script;

    Spool spool = make_spool();
    std::string key = hex(spool.key.bytes());
    OutboxItem ours = OutboxItem::audio_item({0.5f, -0.25f, 0.125f});
    ASSERT_TRUE(write_spool_record(spool, ours));
    fs::path opened = root_ / "opened.bin";
    ASSERT_TRUE(testing::run_program(
        {"node", script.string(), "open", key, spool.path.string(), opened.string()}));
    std::ifstream in(opened, std::ios::binary);
    std::vector<std::uint8_t> plain{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    EXPECT_EQ(plain, encode_spool_item(ours));
    // Reading the only record drains the spool and sets both positions to zero, so the peer's
    // record can go at offset 0.
    EXPECT_EQ(read_item(spool).audio.size(), 3u);

    fs::path plaintext = root_ / "plain.bin";
    fs::path record_path = root_ / "record.bin";
    std::vector<std::uint8_t> theirs = encode_spool_item(OutboxItem::commit_item(sample_marker()));
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // node reads it.
    std::ofstream(plaintext, std::ios::binary)
        .write(reinterpret_cast<const char*>(theirs.data()),
               static_cast<std::streamsize>(theirs.size()));
    ASSERT_TRUE(testing::run_program(
        {"node", script.string(), "seal", key, plaintext.string(), record_path.string()}));
    std::ifstream rin(record_path, std::ios::binary);
    std::vector<std::uint8_t> record{std::istreambuf_iterator<char>(rin),
                                     std::istreambuf_iterator<char>()};
    ASSERT_EQ(::pwrite(spool.file.get(), record.data(), record.size(), 0),
              static_cast<ssize_t>(record.size()));
    // The record didn't go through write_spool_record, so its bookkeeping is done by hand. Without
    // write_pos the length check would refuse the record, and without the kind byte the spool
    // would count as empty.
    spool.write_pos = record.size();
    spool.kinds.push_back(1);
    EXPECT_EQ(read_item(spool).marker, sample_marker());
}

}  // namespace
}  // namespace kivo::capture
