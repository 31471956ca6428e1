#pragma once
// The stream through which every entry of a chat export reaches the JSON parser.
//
// Opening refuses encrypted entries, methods other than stored and deflate, and entries that
// declare more than 100 times their packed size or more than the archive's budget has left. While
// the bytes stream past, the reader
//   - stops an entry that unpacks past 100 times its packed size or past the shared budget
//     ("export entry unpacks past its budget", budget_exceeded() set);
//   - reports progress every 4 MiB unpacked;
//   - refuses JSON nested deeper than 128 levels ("JSON nested more than 128 levels deep");
//   - cuts every JSON string value to its first 48,000 bytes (whole characters) as it streams,
//     so no string is ever held longer than that;
//   - repairs text that is not valid UTF-8 or not valid string content into U+FFFD and counts
//     each repair in a shared count at the moment the parser reaches the repaired place, so the
//     conversation that holds it, and only that one, can be set aside.
// Memory stays bounded by two 64 KiB buffers and the marks of the bytes not yet handed out.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/ingestion/export_archive.h"

namespace kivo::ingestion {

inline constexpr std::size_t kStringCutBytes = 48'000;
inline constexpr int kMaxJsonDepth = 128;
inline constexpr std::uint64_t kProgressStep = 4'194'304;
inline constexpr std::string_view kPastBudget = "export entry unpacks past its budget";
inline constexpr std::string_view kTooDeep = "JSON nested more than 128 levels deep";

// Called with the bytes unpacked so far and the entry's declared unpacked size.
using EntryProgress = std::function<void(std::uint64_t read, std::uint64_t total)>;

// Where the unpacked bytes come from: stored bytes or raw deflate.
class EntrySource {
  public:
    virtual ~EntrySource() = default;
    // Up to `size` unpacked bytes, 0 at the end, or the failure's text.
    virtual std::expected<std::size_t, std::string> read(unsigned char* out, std::size_t size) = 0;
};

class ExportEntryReader {
  public:
    ExportEntryReader(std::unique_ptr<EntrySource> source, std::uint64_t limit,
                      std::uint64_t declared_size, std::shared_ptr<std::uint64_t> budget,
                      std::shared_ptr<std::uint64_t> repaired, EntryProgress progress);

    // Up to `size` bytes for the parser, 0 at the end of the entry, or an error text. The bytes
    // handed out in one call never run past a repair mark, so a parser that reads only when it
    // needs the next byte sees the count rise exactly when it reaches the repaired place.
    std::expected<std::size_t, std::string> read(char* out, std::size_t size);

    bool budget_exceeded() const { return budget_exceeded_; }
    bool nested_too_deep() const { return nested_too_deep_; }
    std::uint64_t unpacked() const { return unpacked_; }

  private:
    enum class Scan { outside, in_string, after_backslash, in_unicode_escape, in_character };

    std::expected<void, std::string> fill();
    void scan(const unsigned char* data, std::size_t size);
    void scan_byte(unsigned char byte);
    void string_byte(unsigned char byte);
    void abandon_escape(unsigned char byte);
    void emit_string_bytes(std::string_view bytes);
    void repair();
    void flush_pending_high();
    void settle_marks(std::uint64_t handed_out_to);

    std::unique_ptr<EntrySource> source_;
    std::uint64_t limit_;
    std::uint64_t declared_size_;
    std::shared_ptr<std::uint64_t> budget_;
    std::shared_ptr<std::uint64_t> repaired_;
    EntryProgress progress_;

    std::unique_ptr<unsigned char[]> input_;
    std::string output_;
    std::size_t output_read_ = 0;
    std::uint64_t output_base_ = 0;  // entry position of output_[0]
    std::uint64_t unpacked_ = 0;
    std::uint64_t next_progress_ = kProgressStep;
    bool budget_exceeded_ = false;
    bool nested_too_deep_ = false;
    bool ended_ = false;

    Scan state_ = Scan::outside;
    int depth_ = 0;
    std::string pending_;          // bytes of the escape or character being read
    std::size_t character_need_ = 0;
    std::string pending_high_;     // a "\uD8xx" escape waiting for its low half
    std::size_t string_bytes_ = 0;
    bool string_cut_ = false;

    struct Mark {
        std::uint64_t position;
        std::uint64_t count;
    };
    std::deque<Mark> marks_;
};

// Opens one entry of the archive for streaming. The entry's limit is 100 times its packed size.
std::expected<std::unique_ptr<ExportEntryReader>, ExportError> open_export_entry(
    ExportArchive& archive, const ZipEntry& entry, std::shared_ptr<std::uint64_t> repaired,
    EntryProgress progress);

// The name of a ZIP compression method as the member's sentence gives it ("Deflate64", "Xz").
std::string_view compression_method_name(std::uint16_t method);

}  // namespace kivo::ingestion
