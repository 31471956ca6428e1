/*
 * Writes an archive front to back in one pass. write_zip puts each member's local header and data
 * into the file through ZipWriter, whose running byte count supplies the offsets, and gathers the
 * matching directory entries in memory. The directory follows the last member, then the optional
 * ZIP64 records, then the plain end record. Overrides change only what the headers claim, never
 * the bytes written for a member.
 */
#pragma once
// Builds ZIP archives for the chat-export tests, well formed or deliberately hostile: any
// method number, the encryption flag, lying sizes, bytes in front, ZIP64 end records, and large
// stored entries streamed to disk so no test holds them in memory.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ingestion::testing {

// A streamed member should set method 0, because the default 8 would label its raw bytes as
// deflated.
struct ZipMember {
    std::string name = {};
    std::string data = {};              // unpacked bytes (ignored when `stream` is set)
    std::uint16_t method = 8;           // 8 deflates `data`; any other number stores it as is
    // Written to the headers only: setting the encryption bit does not encrypt the data.
    std::uint16_t flags = 0;
    // Also goes into the local header, so both places tell the same lie; the packed size stays
    // true.
    std::optional<std::uint32_t> declared_size = std::nullopt;  // what the directory claims unpacked
    // A large stored member: `stream_size` bytes written by `stream` in pieces.
    std::function<void(const std::function<void(std::string_view)>& put)> stream = {};
    // Must equal the total that stream puts, since it is written as both sizes before stream runs.
    std::uint64_t stream_size = 0;
};

struct ZipOptions {
    // Recorded offsets leave these bytes out: with 10 bytes in front, the first member is listed
    // at 0 but lies at 10.
    std::string prepend = {};
    bool zip64_end = false;              // write a ZIP64 end record and locator
    std::optional<std::uint64_t> zip64_total = std::nullopt;  // the ZIP64 record's entry count
    // This and the next field have no effect with zip64_end, which fills the plain fields with all
    // ones.
    std::optional<std::uint32_t> plain_size_field = std::nullopt;  // overrides the end record's directory size
    std::optional<std::uint16_t> plain_total_field = std::nullopt;
};

// Negative window bits give bare deflate data without zlib's header and checksum, the form ZIP
// entries use. The buffer is sized by deflateBound, so a single call with Z_FINISH can complete
// the stream.
inline std::string raw_deflate(std::string_view data) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Owns the file and closes it on destruction, so the archive is complete on disk only once
// write_zip has returned.
class ZipWriter {
  public:
    explicit ZipWriter(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "wb")) {}
    ~ZipWriter() {
        if (file_)
            std::fclose(file_);
    }
    void put(std::string_view bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), file_);
        offset_ += bytes.size();
    }
    std::uint64_t offset() const { return offset_; }

  private:
    std::FILE* file_;
    std::uint64_t offset_ = 0;
};

// Appends the low bytes of value, lowest first, and drops higher ones silently: 0x04034B50 in 4
// bytes becomes 50 4B 03 04.
inline void le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                      const ZipOptions& options = {}) {
    ZipWriter w(path);
    w.put(options.prepend);
    const std::uint64_t base = w.offset();
    std::string directory;
    for (const ZipMember& m : members) {
        std::string packed;
        std::uint64_t packed_size, unpacked_size;
        if (m.stream) {
            packed_size = unpacked_size = m.stream_size;
        } else {
            packed = m.method == 8 ? raw_deflate(m.data) : m.data;
            packed_size = packed.size();
            unpacked_size = m.data.size();
        }
        if (m.declared_size)
            unpacked_size = *m.declared_size;
        // Taken before the header is written, because the directory must point at the header, not
        // at the data.
        const std::uint64_t local = w.offset() - base;
        std::string header;
        le(header, 0x04034B50, 4);
        le(header, 20, 2);
        le(header, m.flags, 2);
        le(header, m.method, 2);
        le(header, 0, 4);  // time and date
        le(header, 0, 4);  // CRC: the reader does not check it
        le(header, packed_size, 4);
        le(header, unpacked_size, 4);
        le(header, m.name.size(), 2);
        le(header, 0, 2);
        header += m.name;
        w.put(header);
        if (m.stream)
            m.stream([&](std::string_view piece) { w.put(piece); });
        else
            w.put(packed);

        // Repeats the local header's claims. The zero lengths further down mean that nothing
        // follows the name, so the next entry starts right after it.
        le(directory, 0x02014B50, 4);
        le(directory, 20, 2);
        le(directory, 20, 2);
        le(directory, m.flags, 2);
        le(directory, m.method, 2);
        le(directory, 0, 4);
        le(directory, 0, 4);
        le(directory, packed_size, 4);
        le(directory, unpacked_size, 4);
        le(directory, m.name.size(), 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 2);
        le(directory, 0, 4);
        le(directory, local, 4);
        directory += m.name;
    }
    const std::uint64_t directory_offset = w.offset() - base;
    w.put(directory);
    std::string end;
    if (options.zip64_end) {
        const std::uint64_t record_offset = w.offset() - base;
        const std::uint64_t total = options.zip64_total.value_or(members.size());
        le(end, 0x06064B50, 4);
        // The record's size without its first 12 bytes: 2+2+4+4 and four fields of 8 make 44.
        le(end, 44, 8);
        le(end, 45, 2);
        le(end, 45, 2);
        le(end, 0, 4);
        le(end, 0, 4);
        le(end, total, 8);
        le(end, total, 8);
        le(end, directory.size(), 8);
        le(end, directory_offset, 8);
        le(end, 0x07064B50, 4);
        le(end, 0, 4);
        // The locator leads back to the ZIP64 record, so that record's offset had to be noted
        // before end was filled.
        le(end, record_offset, 8);
        le(end, 1, 4);
    }
    // 0xFFFF sends the reader to the ZIP64 record for the real count. Without ZIP64 the count is
    // cut to 16 bits, so 65,537 members would be written as 1.
    const std::uint16_t total16 = options.zip64_end
                                      ? 0xFFFF
                                      : options.plain_total_field.value_or(
                                            static_cast<std::uint16_t>(members.size()));
    le(end, 0x06054B50, 4);
    le(end, 0, 2);
    le(end, 0, 2);
    le(end, total16, 2);
    le(end, total16, 2);
    le(end, options.zip64_end ? 0xFFFFFFFF : options.plain_size_field.value_or(directory.size()),
       4);
    le(end, options.zip64_end ? 0xFFFFFFFF : directory_offset, 4);
    le(end, 0, 2);
    w.put(end);
}

}  // namespace kivo::ingestion::testing
