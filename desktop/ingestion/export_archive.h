#pragma once
// The guarded front of a Claude or ChatGPT data export: the ZIP archive the app mails to the
// member, read where it lies and never extracted.
//
// Before any entry is looked at, the file's size, its end records and its central directory are
// checked against fixed limits with reads of our own (at most the 65,557-byte tail and 46 bytes
// per directory header), so a hostile archive is refused in bounded time and memory. Entry names
// that could point outside the archive refuse the whole file. The reader keeps only the two
// entries it needs ("conversations.json" and "projects.json"), the app it guessed from the entry
// names and the unpack budget shared by every entry read from the archive.
//
// Every failure is an ExportError; export_error_message() gives the member's sentence, which
// always ends "Nothing was added.". Single-threaded: an archive and its readers belong to the
// thread that opened it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::ingestion {

enum class ChatVendor { claude, chatgpt };

// "claude" / "chatgpt"; JSON null for an absent vendor.
std::string_view vendor_key(ChatVendor vendor);
nlohmann::json vendor_json(std::optional<ChatVendor> vendor);
// "Claude" / "ChatGPT" / "unknown app", as the member reads it.
std::string_view vendor_name(std::optional<ChatVendor> vendor);

enum class ExportErrorKind {
    not_an_export,
    unreadable,
    too_large,
    unpacks_too_far,
    too_many_files,
    entries_outside,
    password_protected,
    cannot_open,
};

struct ExportError {
    ExportErrorKind kind = ExportErrorKind::not_an_export;
    std::string detail;              // unreadable only: what was seen
    std::optional<ChatVendor> app;   // unreadable only
};

ExportError unreadable(std::string detail, std::optional<ChatVendor> app);
std::string export_error_message(const ExportError& error);

inline constexpr std::uint64_t kMaxExportBytes = 2'147'483'648ULL;     // 2 GiB, inclusive
inline constexpr std::uint64_t kMaxDirectoryBytes = 67'108'864ULL;     // 64 MiB, inclusive
inline constexpr std::uint64_t kMaxEntries = 200'000;                  // inclusive
inline constexpr std::uint64_t kUnpackBudget = 4'294'967'296ULL;      // 4 GiB per archive

// The export file, read with positioned reads through an 8 KiB buffer. Owns the descriptor.
class ExportFile {
  public:
    ExportFile() = default;
    explicit ExportFile(int fd) : fd_(fd) {}
    ExportFile(ExportFile&& other) noexcept;
    ExportFile& operator=(ExportFile&& other) noexcept;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    ~ExportFile();

    // Reads exactly `size` bytes at `offset`; false on a short read or an error.
    bool read_at(std::uint64_t offset, void* out, std::size_t size);
    // Up to `size` bytes at `offset` (0 at the end of the file), -1 on an error.
    long read_some_at(std::uint64_t offset, void* out, std::size_t size);

  private:
    int fd_ = -1;
    std::unique_ptr<unsigned char[]> buffer_;
    std::uint64_t buffer_offset_ = 0;
    std::size_t buffer_size_ = 0;
};

// Opens the member's file for reading and takes its size from the file system.
struct OpenedExport {
    ExportFile file;
    std::uint64_t length = 0;
};
std::expected<OpenedExport, ExportError> open_export_file(const std::filesystem::path& path);

// One entry of the central directory, as far as reading it needs.
struct ZipEntry {
    std::uint64_t index = 0;  // position in central-directory order
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t packed_size = 0;
    std::uint64_t unpacked_size = 0;
    std::uint64_t local_header_offset = 0;
};

struct ExportArchive {
    std::optional<ZipEntry> projects_entry;
    ExportFile file;
    std::uint64_t length = 0;
    // Bytes that may still be unpacked from this archive; shared by every entry reader.
    std::shared_ptr<std::uint64_t> unpack_budget;
    ZipEntry conversations_entry;
    std::optional<ChatVendor> vendor;
    bool has_projects() const { return projects_entry.has_value(); }
};

// Checks the archive and surveys its entries. Takes the file; on failure it is closed.
std::expected<ExportArchive, ExportError> read_zip_directory(ExportFile file, std::uint64_t length);

// "conversations.json" at the root or in one folder: the match and its depth (parts minus one).
std::optional<std::size_t> match_entry_name(std::string_view entry_name, std::string_view wanted);

}  // namespace kivo::ingestion
