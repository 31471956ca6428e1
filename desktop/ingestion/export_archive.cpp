/*
 * Opens a chat export and surveys its ZIP central directory with positioned reads, without
 * unpacking an entry. open_export_file supplies the file and length that read_zip_directory takes;
 * find_directory then locates the directory from the end of the file, walk_directory caps the
 * number of headers, and only after that are the entry names read. The reads go through one
 * ExportFile, whose small buffer spares a system call for most neighbouring headers. The first
 * failure ends the survey with an ExportError, which export_error_message turns into a sentence.
 */
#include "desktop/ingestion/export_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/files.h"

namespace kivo::ingestion {

namespace {

constexpr std::size_t kFileBuffer = 8192;
constexpr std::uint64_t kEndRecordSize = 22;
// The end record is 22 bytes plus a comment whose length is a 16-bit field, so it starts at most
// 65,557 bytes before the end of the file.
constexpr std::uint64_t kLongestTail = 22 + 65'535;
constexpr std::uint32_t kEndRecordSig = 0x06054B50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064B50;
constexpr std::uint32_t kZip64EndRecordSig = 0x06064B50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014B50;
constexpr std::size_t kCentralHeaderSize = 46;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened before the shift because p[3] << 24 in a signed int could run into the
    // sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

ExportError error(ExportErrorKind kind) {
    return ExportError{kind, {}, std::nullopt};
}

// Where the central directory lies and how many entries the end records declare.
struct DirectoryPlace {
    // start is where the directory begins in this file, recorded_offset where the end record says
    // it begins; read_zip_directory takes their difference as the shift for every entry.
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint64_t recorded_offset = 0;
    std::uint64_t declared_entries = 0;
    bool single_disk = true;
};

std::expected<DirectoryPlace, ExportError> find_directory(ExportFile& file, std::uint64_t length) {
    if (length > kMaxExportBytes)
        return std::unexpected(error(ExportErrorKind::too_large));
    // Also keeps tail_size - kEndRecordSize below from wrapping around.
    if (length < kEndRecordSize)
        return std::unexpected(error(ExportErrorKind::not_an_export));
    const std::uint64_t tail_size = std::min(length, kLongestTail);
    std::vector<unsigned char> tail(tail_size);
    if (!file.read_at(length - tail_size, tail.data(), tail.size()))
        return std::unexpected(error(ExportErrorKind::not_an_export));

    std::optional<std::uint64_t> found;
    // Searches backwards, so the signature nearest the end of the file wins. The first position
    // tried leaves 22 bytes, which keeps the fixed fields read below inside the tail. For a
    // 22-byte file pos starts at 1, the test lowers it to 0, and the body runs once.
    for (std::uint64_t pos = tail_size - kEndRecordSize + 1; pos-- > 0;) {
        if (le32(&tail[pos]) == kEndRecordSig) {
            found = pos;
            break;
        }
    }
    if (!found)
        return std::unexpected(error(ExportErrorKind::not_an_export));
    const unsigned char* end = &tail[*found];
    const std::uint64_t p = length - tail_size + *found;
    DirectoryPlace place;
    const std::uint16_t total = le16(end + 10);
    std::uint64_t size = le32(end + 12);
    std::uint64_t offset = le32(end + 16);
    place.single_disk = le16(end + 4) == 0 && le16(end + 6) == 0 && le16(end + 8) == total;
    place.declared_entries = total;

    // An all-ones field says that the true value did not fit and stands in the ZIP64 record; one
    // such field is enough to look for the locator.
    const bool zip64_marked = total == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
    if (zip64_marked) {
        // The locator is 20 bytes long and sits directly before the end record; with a smaller p
        // there is no room for it and p - 20 would wrap.
        if (p < 20)
            return std::unexpected(error(ExportErrorKind::not_an_export));
        unsigned char locator[20];
        if (!file.read_at(p - 20, locator, sizeof locator))
            return std::unexpected(error(ExportErrorKind::not_an_export));
        // Without a locator the 32-bit values are taken at face value: a total of 0xFFFF then
        // means 65,535 entries, while a size of 0xFFFFFFFF is refused further down as over 64 MiB.
        if (le32(locator) == kZip64LocatorSig) {
            const std::uint64_t q = le64(locator + 8);
            // The 56-byte record has to end at or before the locator. The first test keeps q + 56
            // from overflowing, since q is whatever 64-bit number the file holds.
            if (q > std::numeric_limits<std::uint64_t>::max() - 56 || q + 56 > p - 20)
                return std::unexpected(error(ExportErrorKind::not_an_export));
            unsigned char record[56];
            if (!file.read_at(q, record, sizeof record) || le32(record) != kZip64EndRecordSig)
                return std::unexpected(error(ExportErrorKind::not_an_export));
            const std::uint64_t entries = le64(record + 32);
            if (entries > kMaxEntries)
                return std::unexpected(error(ExportErrorKind::too_many_files));
            size = le64(record + 40);
            if (size > kMaxDirectoryBytes)
                return std::unexpected(error(ExportErrorKind::too_many_files));
            if (size > q)
                return std::unexpected(error(ExportErrorKind::not_an_export));
            // The size check above keeps this from wrapping. The directory is taken to end exactly
            // where the ZIP64 record begins.
            place.start = q - size;
            place.size = size;
            place.recorded_offset = le64(record + 48);
            place.declared_entries = entries;
            place.single_disk = le32(locator + 4) == 0 && le32(locator + 16) <= 1 &&
                                le32(record + 16) == 0 && le32(record + 20) == 0 &&
                                le64(record + 24) == entries;
            return place;
        }
    }
    if (size > kMaxDirectoryBytes)
        return std::unexpected(error(ExportErrorKind::too_many_files));
    if (size > p)
        return std::unexpected(error(ExportErrorKind::not_an_export));
    // Counted back from the end record instead of using the recorded offset, so bytes in front of
    // the archive do not matter: p = 5,000 and size = 300 give start = 4,700 even when the record
    // says 604.
    place.start = p - size;
    place.size = size;
    place.recorded_offset = offset;
    return place;
}

// Counts the central headers without keeping them; more than kMaxEntries refuses the archive.
std::expected<void, ExportError> walk_directory(ExportFile& file, const DirectoryPlace& place) {
    std::uint64_t consumed = 0;
    std::uint64_t count = 0;
    unsigned char fixed[kCentralHeaderSize];
    // Steps by 46 plus the three variable lengths: a 12-byte name with no extra field or comment
    // moves consumed by 58. A foreign signature ends the count without an error, because
    // read_zip_directory makes the strict check.
    while (consumed + kCentralHeaderSize <= place.size) {
        if (!file.read_at(place.start + consumed, fixed, sizeof fixed))
            return std::unexpected(error(ExportErrorKind::not_an_export));
        if (le32(fixed) != kCentralHeaderSig)
            break;
        if (++count > kMaxEntries)
            return std::unexpected(error(ExportErrorKind::too_many_files));
        consumed += kCentralHeaderSize + le16(fixed + 28) + le16(fixed + 30) + le16(fixed + 32);
    }
    return {};
}

// The path component rules: nothing absolute, no drive, no NUL, no ".." component.
bool points_outside(std::string_view name) {
    if (name.empty())
        return false;
    if (name[0] == '/' || name[0] == '\\')
        return true;
    if (name.find('\0') != std::string_view::npos)
        return true;
    if (name.size() >= 2 && name[1] == ':')
        return true;
    std::size_t start = 0;
    // Both slash kinds separate components, and only a component that is exactly ".." counts:
    // "a/../b" is refused, while "a/.../b..c/." passes. After the last component start becomes
    // size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t stop = name.find_first_of("/\\", start);
        if (stop == std::string_view::npos)
            stop = name.size();
        if (name.substr(start, stop - start) == "..")
            return true;
        start = stop + 1;
    }
    return false;
}

// Reads the 8-byte values of a ZIP64 extra field for the fields whose 32-bit form is all ones.
void apply_zip64_extra(std::string_view extra, ZipEntry& entry, bool unpacked, bool packed,
                       bool offset) {
    // An extra field is a run of blocks, each a 2-byte id, a 2-byte size and that many bytes. A
    // block that claims more than is left ends the search with the entry unchanged.
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + pos);
        const std::uint16_t id = le16(p);
        const std::uint16_t size = le16(p + 2);
        if (pos + 4 + size > extra.size())
            return;
        if (id == 0x0001) {
            std::size_t at = 4;
            // The block holds values only for the fields that were all ones, in the order
            // unpacked, packed, offset, so each position depends on the ones before. With only
            // packed and offset wide, packed is read at 4 and offset at 12. A value that does not
            // fit in the block leaves its field at 0xFFFFFFFF.
            auto take = [&](std::uint64_t& field) {
                if (at + 8 <= 4u + size) {
                    field = le64(p + at);
                    at += 8;
                }
            };
            if (unpacked)
                take(entry.unpacked_size);
            if (packed)
                take(entry.packed_size);
            if (offset)
                take(entry.local_header_offset);
            return;
        }
        pos += 4 + size;
    }
}

constexpr std::string_view kChatGptNames[] = {"chat.html", "user.json", "message_feedback.json",
                                              "shared_conversations.json"};

}  // namespace

std::string_view vendor_key(ChatVendor vendor) {
    return vendor == ChatVendor::claude ? "claude" : "chatgpt";
}

nlohmann::json vendor_json(std::optional<ChatVendor> vendor) {
    if (!vendor)
        return nullptr;
    return std::string(vendor_key(*vendor));
}

std::string_view vendor_name(std::optional<ChatVendor> vendor) {
    if (!vendor)
        return "unknown app";
    return *vendor == ChatVendor::claude ? "Claude" : "ChatGPT";
}

ExportError unreadable(std::string detail, std::optional<ChatVendor> app) {
    return ExportError{ExportErrorKind::unreadable, std::move(detail), app};
}

std::string export_error_message(const ExportError& e) {
    // Every kind has a case and there is no default, so the final return serves only a value
    // outside the enum. A new kind needs its own sentence here, or the member gets an empty
    // message.
    switch (e.kind) {
    case ExportErrorKind::not_an_export:
        return "This isn\u2019t a Claude or ChatGPT export. Choose the .zip from the export email. "
               "Nothing was added.";
    case ExportErrorKind::unreadable:
        return "Couldn\u2019t read this export (" + std::string(vendor_name(e.app)) +
               ", format seen: " + e.detail + "). Nothing was added.";
    case ExportErrorKind::too_large:
        return "This export is over 2 GB, more than kivo reads on this Mac. Nothing was added.";
    case ExportErrorKind::unpacks_too_far:
        return "This export unpacks to far more than its size, so kivo stopped reading it. "
               "Nothing was added.";
    case ExportErrorKind::too_many_files:
        return "This export holds more files than kivo reads on this Mac. Nothing was added.";
    case ExportErrorKind::entries_outside:
        return "This file has entries that point outside the export, so kivo won\u2019t read it. "
               "Nothing was added.";
    case ExportErrorKind::password_protected:
        return "This export is password-protected, so kivo can\u2019t read it. Nothing was added.";
    case ExportErrorKind::cannot_open:
        return "Couldn\u2019t open that file. Nothing was added.";
    }
    return {};
}

// The source is left with fd_ = -1 and an empty window: its destructor closes nothing and a later
// read on it returns -1.
ExportFile::ExportFile(ExportFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_offset_(other.buffer_offset_),
      buffer_size_(std::exchange(other.buffer_size_, 0)) {}

ExportFile& ExportFile::operator=(ExportFile&& other) noexcept {
    // Assigning an object to itself would otherwise close the descriptor it goes on holding.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffer_offset_ = other.buffer_offset_;
        buffer_size_ = std::exchange(other.buffer_size_, 0);
    }
    return *this;
}

ExportFile::~ExportFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

long ExportFile::read_some_at(std::uint64_t offset, void* out, std::size_t size) {
    if (fd_ < 0)
        return -1;
    if (size == 0)
        return 0;
    auto* dest = static_cast<unsigned char*>(out);
    // A hit may return fewer bytes than asked for: with 100 bytes left in the window, a request
    // for 500 gets 100. read_at loops to fetch the rest.
    if (offset >= buffer_offset_ && offset < buffer_offset_ + buffer_size_) {
        const std::size_t from = static_cast<std::size_t>(offset - buffer_offset_);
        const std::size_t n = std::min(size, buffer_size_ - from);
        std::memcpy(dest, buffer_.get() + from, n);
        return static_cast<long>(n);
    }
    // Large requests go straight into the caller's memory. The buffer keeps its old window, whose
    // offset and size still describe its contents.
    if (size >= kFileBuffer) {
        for (;;) {
            const ssize_t got = ::pread(fd_, dest, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            return got;
        }
    }
    if (!buffer_)
        buffer_ = std::make_unique<unsigned char[]>(kFileBuffer);
    ssize_t got;
    do
        got = ::pread(fd_, buffer_.get(), kFileBuffer, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    // A failed read empties the window, so no later call is served from a buffer whose contents
    // are in doubt.
    if (got < 0) {
        buffer_size_ = 0;
        return -1;
    }
    buffer_offset_ = offset;
    buffer_size_ = static_cast<std::size_t>(got);
    const std::size_t n = std::min(size, buffer_size_);
    std::memcpy(dest, buffer_.get(), n);
    return static_cast<long>(n);
}

bool ExportFile::read_at(std::uint64_t offset, void* out, std::size_t size) {
    auto* dest = static_cast<unsigned char*>(out);
    while (size > 0) {
        const long got = read_some_at(offset, dest, size);
        if (got <= 0)
            return false;
        dest += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::expected<OpenedExport, ExportError> open_export_file(const std::filesystem::path& path) {
    // The member's choice may be a link (followed: it is theirs), but anything that is not a
    // regular file, a FIFO above all, is refused without waiting for a writer.
    auto opened = base::open_regular_file(path, O_RDONLY, /*follow_links=*/true);
    if (!opened)
        return std::unexpected(error(ExportErrorKind::cannot_open));
    const int fd = *opened;
    // Takes ownership before fstat, so the early return below closes the descriptor.
    ExportFile file(fd);
    struct stat info {};
    // The size is asked of the open descriptor, not the path, so it belongs to the file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
        return std::unexpected(error(ExportErrorKind::cannot_open));
    return OpenedExport{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::size_t> match_entry_name(std::string_view entry_name, std::string_view wanted) {
    const std::size_t slash = entry_name.find('/');
    if (slash == std::string_view::npos)
        return entry_name == wanted ? std::optional<std::size_t>(0) : std::nullopt;
    // One folder level is allowed and its name does not matter: "x/conversations.json" gives 1,
    // "a/b/conversations.json" nothing. The comparison is case-sensitive.
    const std::string_view last = entry_name.substr(slash + 1);
    if (last.find('/') != std::string_view::npos)
        return std::nullopt;
    return last == wanted ? std::optional<std::size_t>(1) : std::nullopt;
}

std::expected<ExportArchive, ExportError> read_zip_directory(ExportFile file, std::uint64_t length) {
    auto place = find_directory(file, length);
    if (!place)
        return std::unexpected(place.error());
    if (auto walked = walk_directory(file, *place); !walked)
        return std::unexpected(walked.error());

    // Our reader is strict where a damaged or unusual archive could mislead it: one disk only.
    // Bytes put in front of an archive (a self-extracting stub, a download that kept a header)
    // move the directory and every entry by the same amount, so each entry is read that much
    // further on; a directory lying before its recorded offset means bytes are missing.
    if (!place->single_disk || place->recorded_offset > place->start)
        return std::unexpected(error(ExportErrorKind::not_an_export));
    // With 4,096 bytes in front and a directory recorded at 500, start is 4,596 and shift 4,096.
    // With nothing in front, shift is 0.
    const std::uint64_t shift = place->start - place->recorded_offset;

    struct Pick {
        ZipEntry entry;
        std::size_t depth;
    };
    std::optional<Pick> conversations, projects;
    bool claude_signs = false, chatgpt_signs = false;
    std::uint64_t consumed = 0;
    std::string name, extra;
    unsigned char fixed[kCentralHeaderSize];
    for (std::uint64_t index = 0; index < place->declared_entries; ++index) {
        // Stricter than walk_directory: each declared entry must have a whole header with the
        // right signature, else the archive is refused.
        if (consumed + kCentralHeaderSize > place->size ||
            !file.read_at(place->start + consumed, fixed, sizeof fixed) ||
            le32(fixed) != kCentralHeaderSig)
            return std::unexpected(error(ExportErrorKind::not_an_export));
        const std::uint16_t name_len = le16(fixed + 28);
        const std::uint16_t extra_len = le16(fixed + 30);
        const std::uint16_t comment_len = le16(fixed + 32);
        const std::uint64_t header_size =
            kCentralHeaderSize + std::uint64_t{name_len} + extra_len + comment_len;
        // Keeps consumed from passing place->size, so the name and extra field read below lie
        // inside the directory.
        if (consumed + header_size > place->size)
            return std::unexpected(error(ExportErrorKind::not_an_export));
        name.resize(name_len);
        extra.resize(extra_len);
        if ((name_len && !file.read_at(place->start + consumed + kCentralHeaderSize, name.data(),
                                       name_len)) ||
            (extra_len && !file.read_at(place->start + consumed + kCentralHeaderSize + name_len,
                                        extra.data(), extra_len)))
            return std::unexpected(error(ExportErrorKind::not_an_export));
        consumed += header_size;

        // Every character these rules test is ASCII, so the raw bytes answer the same as the name
        // decoded from UTF-8 or code page 437.
        if (points_outside(name))
            return std::unexpected(error(ExportErrorKind::entries_outside));

        ZipEntry entry;
        entry.index = index;
        entry.flags = le16(fixed + 8);
        entry.method = le16(fixed + 10);
        entry.packed_size = le32(fixed + 20);
        entry.unpacked_size = le32(fixed + 24);
        entry.local_header_offset = le32(fixed + 42);
        // Noted from the raw 32-bit values, because apply_zip64_extra overwrites the fields and
        // must know which ones the extra block holds.
        const bool wide_unpacked = entry.unpacked_size == 0xFFFFFFFF;
        const bool wide_packed = entry.packed_size == 0xFFFFFFFF;
        const bool wide_offset = entry.local_header_offset == 0xFFFFFFFF;
        if (wide_unpacked || wide_packed || wide_offset)
            apply_zip64_extra(extra, entry, wide_unpacked, wide_packed, wide_offset);
        // A ZIP64 offset can be any 64-bit number, so the sum is tested for overflow before shift
        // is added.
        if (entry.local_header_offset > std::numeric_limits<std::uint64_t>::max() - shift)
            return std::unexpected(error(ExportErrorKind::not_an_export));
        entry.local_header_offset += shift;

        // Only a strictly smaller depth replaces the pick, so a root entry beats one in a folder
        // wherever it stands, and among equals the first in directory order stays.
        auto keep_shallowest = [&](std::optional<Pick>& pick, std::size_t depth) {
            if (!pick || depth < pick->depth)
                pick = Pick{entry, depth};
        };
        if (auto depth = match_entry_name(name, "conversations.json")) {
            keep_shallowest(conversations, *depth);
        } else if (auto depth = match_entry_name(name, "projects.json")) {
            keep_shallowest(projects, *depth);
            claude_signs = true;
        } else if (match_entry_name(name, "users.json")) {
            claude_signs = true;
        } else {
            for (std::string_view sign : kChatGptNames)
                if (match_entry_name(name, sign)) {
                    chatgpt_signs = true;
                    break;
                }
        }
    }
    if (!conversations)
        return std::unexpected(error(ExportErrorKind::not_an_export));

    ExportArchive archive;
    if (projects)
        archive.projects_entry = projects->entry;
    archive.file = std::move(file);
    archive.length = length;
    archive.unpack_budget = std::make_shared<std::uint64_t>(kUnpackBudget);
    archive.conversations_entry = conversations->entry;
    // A vendor is set only when one side alone has signs; both or neither leave it empty, as with
    // projects.json next to chat.html.
    if (claude_signs != chatgpt_signs)
        archive.vendor = claude_signs ? ChatVendor::claude : ChatVendor::chatgpt;
    return archive;
}

}  // namespace kivo::ingestion
