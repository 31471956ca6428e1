/*
 * Streams one ZIP entry as JSON text for a parser. open_export_entry() checks the entry's header
 * and sizes, picks a source for stored or deflated bytes and wraps it in an ExportEntryReader.
 * read() drains output_ and, once that is empty, calls fill(), which takes one chunk from the
 * source, charges it to the limits and runs it through scan(). The scan state, the half-read
 * escape or character and the open string's length live in members, so a chunk may end at any
 * byte. Repairs leave marks that read() turns into the shared count.
 */
#include "desktop/ingestion/export_entry_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kivo::ingestion {

namespace {

// Size of both input buffers, and also the most that one DeflateSource::read() unpacks.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kLocalHeaderSig = 0x04034B50;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kDamagedZip = "a damaged zip";

class StoredSource final : public EntrySource {
  public:
    StoredSource(ExportFile& file, std::uint64_t offset, std::uint64_t size)
        : file_(file), offset_(offset), left_(size) {}
    std::expected<std::size_t, std::string> read(unsigned char* out, std::size_t size) override {
        // The minimum is taken in 64 bits, so an entry larger than size_t is not truncated before
        // the comparison.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        if (want == 0)
            return 0;
        const long got = file_.read_some_at(offset_, out, want);
        // Bytes are still owed here because want is above zero, so an end of file counts as a
        // failure and not as the end of the entry.
        if (got <= 0)
            return std::unexpected(std::string("the export ended inside an entry"));
        // read_some_at() may return less than asked; advancing by what came lets the next call go
        // on from there.
        offset_ += static_cast<std::uint64_t>(got);
        left_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }

  private:
    ExportFile& file_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

class DeflateSource final : public EntrySource {
  public:
    DeflateSource(ExportFile& file, std::uint64_t offset, std::uint64_t size)
        : file_(file), offset_(offset), left_(size), input_(new unsigned char[kChunk]) {}
    // inflateEnd() may only run on a stream that inflateInit2() set up, which ready_ records.
    ~DeflateSource() override {
        if (ready_)
            inflateEnd(&stream_);
    }
    // Must succeed before the first read(). Zeroing the stream selects zlib's default allocators,
    // and the negative window size asks for raw deflate, since ZIP entries carry no zlib header or
    // checksum trailer.
    bool start() {
        std::memset(&stream_, 0, sizeof stream_);
        ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        return ready_;
    }
    std::expected<std::size_t, std::string> read(unsigned char* out, std::size_t size) override {
        if (finished_ || size == 0)
            return 0;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, kChunk));
        // Loops until some output appears, because one block of input may yield none, and
        // returning 0 would tell the caller that the entry has ended.
        while (stream_.avail_out > 0) {
            // New input is read only after zlib has used up the old, as next_in points into input_
            // and a refill overwrites it.
            if (stream_.avail_in == 0 && left_ > 0) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left_));
                const long got = file_.read_some_at(offset_, input_.get(), want);
                if (got <= 0)
                    return std::unexpected(std::string("the export ended inside an entry"));
                offset_ += static_cast<std::uint64_t>(got);
                left_ -= static_cast<std::uint64_t>(got);
                stream_.next_in = input_.get();
                stream_.avail_in = static_cast<uInt>(got);
            }
            const uInt before = stream_.avail_out;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            // Output made by this last call is still returned below; the next call then reports
            // the end through finished_.
            if (status == Z_STREAM_END) {
                finished_ = true;
                break;
            }
            // Z_BUF_ERROR only means that no progress was possible this time, so the loop goes
            // round to fetch more input.
            if (status != Z_OK && status != Z_BUF_ERROR)
                return std::unexpected(std::string("the packed data of an entry is damaged"));
            // No output, no input held and none left to fetch: without this check a truncated
            // stream would loop forever.
            if (stream_.avail_out == before && stream_.avail_in == 0 && left_ == 0)
                return std::unexpected(std::string("the packed data of an entry is cut short"));
            if (stream_.avail_out != before)
                break;  // hand out what there is rather than wait for a full buffer
        }
        return static_cast<std::size_t>(std::min<std::size_t>(size, kChunk) - stream_.avail_out);
    }

  private:
    ExportFile& file_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::unique_ptr<unsigned char[]> input_;
    z_stream stream_{};
    bool ready_ = false;
    bool finished_ = false;
};

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects digits that is_hex() has already accepted, since anything else falls into the last
// branch. For "00e9" the value goes 0, 0, 14, then 14 * 16 + 9 = 233.
unsigned hex_value(std::string_view four) {
    unsigned v = 0;
    for (char c : four) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<unsigned>(c - 'a' + 10);
        else
            v |= static_cast<unsigned>(c - 'A' + 10);
    }
    return v;
}

// The continuation bytes allowed right after a lead byte; later ones are always 80-BF.
bool continuation_ok(unsigned char lead, std::size_t position, unsigned char byte) {
    if (position == 1) {
        // These leads narrow the second byte: E0 and F0 exclude overlong forms, ED excludes the
        // surrogates D800 to DFFF, and F4 excludes values above U+10FFFF.
        switch (lead) {
        case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
        case 0xED: return byte >= 0x80 && byte <= 0x9F;
        case 0xF0: return byte >= 0x90 && byte <= 0xBF;
        case 0xF4: return byte >= 0x80 && byte <= 0x8F;
        default: break;
        }
    }
    return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

// Methods 0 and 8 also give "Unknown"; open_export_entry() asks for a name only after ruling those
// two out.
std::string_view compression_method_name(std::uint16_t method) {
    switch (method) {
    case 1: return "Shrink";
    case 2: return "Reduce(1)";
    case 3: return "Reduce(2)";
    case 4: return "Reduce(3)";
    case 5: return "Reduce(4)";
    case 6: return "Implode";
    case 9: return "Deflate64";
    case 12: return "Bzip2";
    case 14: return "Lzma";
    case 93: return "Zstd";
    case 95: return "Xz";
    case 98: return "Ppmd";
    case 99: return "Aes";
    default: return "Unknown";
    }
}

ExportEntryReader::ExportEntryReader(std::unique_ptr<EntrySource> source, std::uint64_t limit,
                                     std::uint64_t declared_size,
                                     std::shared_ptr<std::uint64_t> budget,
                                     std::shared_ptr<std::uint64_t> repaired,
                                     EntryProgress progress)
    : source_(std::move(source)),
      limit_(limit),
      declared_size_(declared_size),
      budget_(std::move(budget)),
      repaired_(std::move(repaired)),
      progress_(std::move(progress)),
      input_(new unsigned char[kChunk]) {
    // Room for a full chunk plus a little growth, not a cap: one invalid byte becomes three bytes
    // of U+FFFD.
    output_.reserve(kChunk + 64);
}

std::expected<std::size_t, std::string> ExportEntryReader::read(char* out, std::size_t size) {
    // Both refusals are permanent. Bytes already scanned into output_ before the failure are never
    // handed out.
    if (nested_too_deep_)
        return std::unexpected(std::string(kTooDeep));
    if (budget_exceeded_)
        return std::unexpected(std::string(kPastBudget));
    // A loop and not a single fill, because a chunk may add nothing to output_, for instance when
    // it lies wholly inside a string that is already cut.
    while (output_read_ == output_.size()) {
        if (ended_) {
            // Repairs made after the last output byte have no byte to wait for, so they are
            // counted at the end.
            settle_marks(std::numeric_limits<std::uint64_t>::max());
            return 0;
        }
        if (auto filled = fill(); !filled)
            return std::unexpected(filled.error());
    }
    const std::uint64_t position = output_base_ + output_read_;
    // Settles marks at the byte about to be handed out, not those further on. The cut below then
    // ends the piece just before the next mark, which the following call settles.
    settle_marks(position + 1);
    std::size_t n = std::min(size, output_.size() - output_read_);
    if (!marks_.empty() && marks_.front().position > position)
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, marks_.front().position - position));
    std::memcpy(out, output_.data() + output_read_, n);
    output_read_ += n;
    return n;
}

// Adds the counts of the marks before handed_out_to and drops them. Marks are appended in rising
// position, so only the front needs checking. A null repaired_ discards the counts.
void ExportEntryReader::settle_marks(std::uint64_t handed_out_to) {
    while (!marks_.empty() && marks_.front().position < handed_out_to) {
        if (repaired_)
            *repaired_ += marks_.front().count;
        marks_.pop_front();
    }
}

// Called only when output_ is fully read, so clearing it loses nothing. An empty result sets
// ended_ and is a success; read() then returns 0.
std::expected<void, std::string> ExportEntryReader::fill() {
    auto got = source_->read(input_.get(), kChunk);
    if (!got)
        return std::unexpected(got.error());
    if (*got == 0) {
        ended_ = true;
        return {};
    }
    unpacked_ += *got;
    // Tested before the budget is charged, so the unsigned subtraction cannot wrap. The chunk that
    // crosses either limit is neither charged nor scanned.
    if (unpacked_ > limit_ || *budget_ < *got) {
        budget_exceeded_ = true;
        return std::unexpected(std::string(kPastBudget));
    }
    *budget_ -= *got;
    if (unpacked_ >= next_progress_) {
        // The next report is counted from the bytes actually reached, so a chunk that jumps well
        // past the threshold causes one report and not several.
        next_progress_ = unpacked_ + kProgressStep;
        if (progress_)
            progress_(unpacked_, declared_size_);
    }
    // Must come before the clear: marks hold positions in the whole output, and repairs and cuts
    // make those differ from positions in the unpacked input.
    output_base_ += output_.size();
    output_.clear();
    output_read_ = 0;
    scan(input_.get(), *got);
    if (nested_too_deep_)
        return std::unexpected(std::string(kTooDeep));
    return {};
}

void ExportEntryReader::scan(const unsigned char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        // A held high surrogate rules out the fast path, because string_byte() must first replace
        // it when plain text follows.
        if (state_ == Scan::in_string && pending_high_.empty()) {
            // The common case: a run of plain ASCII inside a string (dropped once it is cut).
            std::size_t run = i;
            while (run < size && data[run] >= 0x20 && data[run] < 0x80 && data[run] != '"' &&
                   data[run] != '\\')
                ++run;
            if (run > i) {
                // With 47,990 bytes kept and a run of 100, room is 10: ten bytes are copied, the
                // other 90 dropped and the string marked as cut. The subtraction cannot wrap, as
                // string_bytes_ never passes kStringCutBytes.
                const std::size_t room = string_cut_ ? 0 : kStringCutBytes - string_bytes_;
                const std::size_t take = std::min(run - i, room);
                output_.append(reinterpret_cast<const char*>(data + i), take);
                string_bytes_ += take;
                if (take < run - i)
                    string_cut_ = true;
                i = run;
                continue;
            }
        } else if (state_ == Scan::outside) {
            std::size_t run = i;
            // Outside strings only quotes and brackets change the state; everything else is copied
            // unchecked and left to the parser.
            while (run < size && data[run] != '"' && data[run] != '[' && data[run] != '{' &&
                   data[run] != ']' && data[run] != '}')
                ++run;
            if (run > i) {
                output_.append(reinterpret_cast<const char*>(data + i), run - i);
                i = run;
                continue;
            }
        }
        scan_byte(data[i++]);
        if (nested_too_deep_)
            return;  // the rest of the chunk is dropped
    }
}

void ExportEntryReader::scan_byte(unsigned char byte) {
    switch (state_) {
    case Scan::outside:
        output_.push_back(static_cast<char>(byte));
        if (byte == '[' || byte == '{') {
            // The 128th open bracket passes and the 129th sets the flag. Objects and arrays share
            // one depth.
            if (++depth_ > kMaxJsonDepth)
                nested_too_deep_ = true;
        } else if (byte == ']' || byte == '}') {
            // Held at zero so that surplus closing brackets cannot earn extra depth for later
            // openings.
            depth_ = std::max(0, depth_ - 1);
        } else if (byte == '"') {
            state_ = Scan::in_string;
            string_bytes_ = 0;
            string_cut_ = false;
        }
        return;
    case Scan::in_string:
        string_byte(byte);
        return;
    case Scan::after_backslash:
        switch (byte) {
        case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            // A held high surrogate followed by an ordinary escape has no partner, so its
            // replacement goes out before the escape.
            flush_pending_high();
            pending_.push_back(static_cast<char>(byte));
            // The escape is emitted in its original spelling and in one piece, so the length cut
            // cannot leave half of it behind.
            emit_string_bytes(pending_);
            pending_.clear();
            state_ = Scan::in_string;
            return;
        case 'u':
            pending_.push_back('u');
            state_ = Scan::in_unicode_escape;
            return;
        default:
            abandon_escape(byte);
            return;
        }
    case Scan::in_unicode_escape:
        if (!is_hex(byte)) {
            abandon_escape(byte);
            return;
        }
        pending_.push_back(static_cast<char>(byte));
        // Six bytes are the backslash, the u and four digits; substr(2) leaves just the digits.
        if (pending_.size() == 6) {
            const unsigned value = hex_value(std::string_view(pending_).substr(2));
            if (value >= 0xD800 && value <= 0xDBFF) {
                // Two high surrogates in a row: the earlier one is replaced and the new one takes
                // its place.
                flush_pending_high();
                pending_high_ = pending_;
            } else if (value >= 0xDC00 && value <= 0xDFFF) {
                if (!pending_high_.empty()) {
                    // Both halves go out as one 12-byte unit. With 47,990 bytes kept that makes
                    // 48,002, so the whole pair is dropped and not just its second half.
                    emit_string_bytes(pending_high_ + pending_);
                    pending_high_.clear();
                } else {
                    repair();
                }
            } else {
                flush_pending_high();
                emit_string_bytes(pending_);
            }
            pending_.clear();
            state_ = Scan::in_string;
        }
        return;
    case Scan::in_character:
        // pending_.size() is the index of this byte within the character. After E0, an 80 is
        // refused: the lead becomes one U+FFFD, then 80 is read afresh as a stray byte and becomes
        // another.
        if (!continuation_ok(static_cast<unsigned char>(pending_[0]), pending_.size(), byte)) {
            pending_.clear();
            repair();
            state_ = Scan::in_string;
            string_byte(byte);
            return;
        }
        pending_.push_back(static_cast<char>(byte));
        if (pending_.size() == character_need_) {
            emit_string_bytes(pending_);
            pending_.clear();
            state_ = Scan::in_string;
        }
        return;
    }
}

// A broken escape becomes U+FFFD and the byte that broke it is read again as string content.
void ExportEntryReader::abandon_escape(unsigned char byte) {
    flush_pending_high();
    pending_.clear();
    repair();
    // Set before string_byte(), which may itself move to another state, for example when the
    // breaking byte is a quote.
    state_ = Scan::in_string;
    string_byte(byte);
}

void ExportEntryReader::string_byte(unsigned char byte) {
    // Comes before the flush because this backslash may begin the low half that a held high
    // surrogate needs.
    if (byte == '\\') {
        pending_.assign(1, '\\');
        state_ = Scan::after_backslash;
        return;
    }
    flush_pending_high();
    if (byte == '"') {
        // Written directly and not through emit_string_bytes(), so a cut string still gets its
        // closing quote.
        output_.push_back('"');
        state_ = Scan::outside;
        string_bytes_ = 0;
        string_cut_ = false;
        return;
    }
    // Rejects raw control characters, stray continuation bytes, C0 and C1, which could only begin
    // overlong forms, and leads from F5 up, which would pass U+10FFFF.
    if (byte < 0x20 || (byte >= 0x80 && byte <= 0xC1) || byte >= 0xF5) {
        repair();
        return;
    }
    if (byte >= 0xC2) {
        pending_.assign(1, static_cast<char>(byte));
        // C2 to DF begin two bytes, E0 to EF three, and F0 to F4 four.
        character_need_ = byte <= 0xDF ? 2 : byte <= 0xEF ? 3 : 4;
        state_ = Scan::in_character;
        return;
    }
    const char c = static_cast<char>(byte);
    emit_string_bytes(std::string_view(&c, 1));
}

// Takes one whole unit, a character or an escape, and keeps all of it or none. Once a unit fails
// to fit, string_cut_ drops the later ones too, so a shorter one cannot slip in after the gap.
void ExportEntryReader::emit_string_bytes(std::string_view bytes) {
    if (string_cut_)
        return;
    if (string_bytes_ + bytes.size() > kStringCutBytes) {
        string_cut_ = true;
        return;
    }
    output_.append(bytes);
    string_bytes_ += bytes.size();
}

void ExportEntryReader::repair() {
    // Taken before the replacement is emitted, so the mark points at its first byte. In a cut
    // string nothing is emitted, the mark falls on the next byte that is, and further repairs
    // there raise the same mark's count.
    const std::uint64_t position = output_base_ + output_.size();
    emit_string_bytes(kReplacement);
    if (!marks_.empty() && marks_.back().position == position)
        ++marks_.back().count;
    else
        marks_.push_back(Mark{position, 1});
}

void ExportEntryReader::flush_pending_high() {
    if (pending_high_.empty())
        return;
    pending_high_.clear();
    repair();
}

std::expected<std::unique_ptr<ExportEntryReader>, ExportError> open_export_entry(
    ExportArchive& archive, const ZipEntry& entry, std::shared_ptr<std::uint64_t> repaired,
    EntryProgress progress) {
    unsigned char header[30];
    // Reads the fixed 30-byte local header, whose numbers are little-endian, and checks its
    // signature.
    if (!archive.file.read_at(entry.local_header_offset, header, sizeof header) ||
        (static_cast<std::uint32_t>(header[0]) | (header[1] << 8) | (header[2] << 16) |
         (static_cast<std::uint32_t>(header[3]) << 24)) != kLocalHeaderSig)
        return std::unexpected(unreadable(std::string(kDamagedZip), archive.vendor));
    // Bit 0 of the ZIP flags marks an encrypted entry.
    if (entry.flags & 0x0001)
        return std::unexpected(ExportError{ExportErrorKind::password_protected, {}, {}});
    if (entry.method != 0 && entry.method != 8)
        return std::unexpected(unreadable(
            "entries packed with " + std::string(compression_method_name(entry.method)),
            archive.vendor));
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Guards the multiplication against overflow; a packed size of 1,000 gives a limit of 100,000,
    // and one too large to multiply leaves the limit at the maximum.
    if (entry.packed_size <= std::numeric_limits<std::uint64_t>::max() / 100)
        limit = entry.packed_size * 100;
    // Only compares the declared size with the budget. Charging happens in fill() as real bytes
    // arrive, because the declaration may be false.
    if (entry.unpacked_size > limit || entry.unpacked_size > *archive.unpack_budget)
        return std::unexpected(ExportError{ExportErrorKind::unpacks_too_far, {}, {}});
    // The data follows the header, the name and the extra field, whose lengths are at bytes 26 and
    // 28. Length bytes 2C 01 mean 44 + 256 = 300.
    const std::uint64_t data_offset = entry.local_header_offset + 30 +
                                      (header[26] | (header[27] << 8)) +
                                      (header[28] | (header[29] << 8));
    // The remainder is subtracted, after the offset has been checked, because adding packed_size
    // to the offset could overflow.
    if (data_offset > archive.length || entry.packed_size > archive.length - data_offset)
        return std::unexpected(unreadable(std::string(kDamagedZip), archive.vendor));
    // Either source keeps a reference to archive.file, so the archive must outlive the returned
    // reader.
    std::unique_ptr<EntrySource> source;
    if (entry.method == 0) {
        source = std::make_unique<StoredSource>(archive.file, data_offset, entry.packed_size);
    } else {
        auto deflate = std::make_unique<DeflateSource>(archive.file, data_offset, entry.packed_size);
        if (!deflate->start())
            return std::unexpected(unreadable(std::string(kDamagedZip), archive.vendor));
        source = std::move(deflate);
    }
    return std::make_unique<ExportEntryReader>(std::move(source), limit, entry.unpacked_size,
                                               archive.unpack_budget, std::move(repaired),
                                               std::move(progress));
}

}  // namespace kivo::ingestion
