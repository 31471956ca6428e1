/*
 * Moves outbox items through an encrypted file that works as a queue. A new spool gets its file
 * and key together; writing encodes an item, seals it and puts it at write_pos, and reading takes
 * the record at read_pos, opens it and decodes it. When the last record has been read both
 * positions return to zero and the file is cut, so its space is reclaimed only on draining. The
 * file belongs to one Spool at a time: a non-empty path is what marks the owner that must delete
 * it.
 */
#include "desktop/signal/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "desktop/signal/sample_format.h"

namespace kivo::capture {

namespace {

std::string os_error(int err) {
    return std::strerror(err);
}

// Shifting instead of copying memory fixes the byte order whatever the machine: 0x01020304 is
// stored as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_f64(std::vector<std::uint8_t>& out, double v) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Doesn't check bounds; callers make sure four bytes are there. The cast comes before the shift so
// that the top byte isn't shifted into the sign of an int.
std::uint32_t get_u32(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

double get_f64(std::span<const std::uint8_t> in, std::size_t at) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    return std::bit_cast<double>(bits);
}

// Writes all of `data` at `offset`, retrying short writes.
std::expected<void, std::string> write_all_at(int fd, std::span<const std::uint8_t> data,
                                              std::uint64_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Reads exactly `out.size()` bytes at `offset`; an early end of file is an error.
std::expected<void, std::string> read_exact_at(int fd, std::span<std::uint8_t> out,
                                               std::uint64_t offset) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        // At the end of the file pread returns 0 each time, so without this the loop would not
        // end.
        if (n == 0)
            return std::unexpected("unexpected end of file");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes `dir` (and its parents) and opens it, checking that it is a private folder of ours: a real
// folder, not a link, owned by this user, closed to group and others. The spool file is then made
// relative to the opened folder, so the folder can't be swapped for another between check and use.
std::expected<FileHandle, std::string> open_private_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // The error code is ignored because a missing parent makes the mkdir below fail, and that
    // failure is reported.
    if (dir.has_parent_path())
        std::filesystem::create_directories(dir.parent_path(), ec);
    // Made with mode 0700 from the start, so a new folder is at no moment open to others. An
    // existing one is accepted here and judged by the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error(errno));
    FileHandle folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With these flags a link or a plain file shows up as ELOOP or ENOTDIR, and both get the same
    // message.
    if (folder.get() < 0)
        return std::unexpected(errno == ELOOP || errno == ENOTDIR
                                   ? std::string("the spill folder is not a plain folder")
                                   : os_error(errno));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0)
        return std::unexpected(os_error(errno));
    if (st.st_uid != ::geteuid())
        return std::unexpected("the spill folder belongs to another user");
    // A folder of ours with group or other bits is tightened, not turned down: 0755 becomes 0700.
    // Only a failing fchmod is an error.
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0)
        return std::unexpected(os_error(errno));
    return folder;
}

std::string hex_name(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name;
    for (std::uint8_t b : bytes) {
        name.push_back(kDigits[b >> 4]);
        name.push_back(kDigits[b & 0xf]);
    }
    return name;
}

}  // namespace

// Closes the descriptor held so far, which would otherwise leak, then takes the other's and leaves
// that handle at -1. Without the self check it would close its descriptor and keep the dead
// number.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The path is exchanged for an empty one because a moved-from path has no guaranteed value, and
// the source's destructor would delete the file if its path were still set.
Spool::Spool(Spool&& other) noexcept
    : path(std::exchange(other.path, {})),
      kinds(std::move(other.kinds)),
      key(std::move(other.key)),
      file(std::move(other.file)),
      read_pos(other.read_pos),
      write_pos(other.write_pos),
      samples(other.samples) {}

Spool& Spool::operator=(Spool&& other) noexcept {
    if (this != &other) {
        // Deletes the file this spool had; once the path is overwritten nothing would remember it.
        close_spool(*this);
        path = std::exchange(other.path, {});
        kinds = std::move(other.kinds);
        key = std::move(other.key);
        file = std::move(other.file);
        read_pos = other.read_pos;
        write_pos = other.write_pos;
        samples = other.samples;
    }
    return *this;
}

Spool::~Spool() {
    close_spool(*this);
}

std::expected<std::filesystem::path, std::string> spill_folder(const platform::EnvLookup& env) {
    return platform::private_folder(env, kSpillFolderName);
}

std::expected<Spool, std::string> create_spool(const std::filesystem::path& spill_dir) {
    auto folder = open_private_folder(spill_dir);
    if (!folder)
        return std::unexpected(folder.error());
    std::array<std::uint8_t, 16> name_bytes{};
    if (!random_bytes(name_bytes))
        return std::unexpected("the random source failed");
    std::string name = hex_name(name_bytes) + ".spool";
    int fd = ::openat(folder->get(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    // The file exists from here on, so the spool takes it over before the key is made: if
    // random_key fails, the destructor removes the file.
    Spool spool;
    spool.path = spill_dir / name;
    spool.file = FileHandle(fd);
    auto key = random_key();
    if (!key)
        return std::unexpected(key.error());
    spool.key = std::move(*key);
    return spool;
}

std::vector<std::uint8_t> encode_spool_item(const OutboxItem& item) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(item.kind));
    switch (item.kind) {
        case OutboxKind::Audio:
            put_u32(out, static_cast<std::uint32_t>(item.audio.size()));
            append_pcm16_le(item.audio, out);
            break;
        case OutboxKind::Commit:
            // A commit takes 23 bytes: one each for kind, side and short flag, eight for each of
            // the two doubles and four for the speech length. The parser reads by these fixed
            // offsets.
            out.push_back(item.marker.side == 1 ? 1 : 0);
            put_f64(out, item.marker.start);
            out.push_back(item.marker.is_short ? 1 : 0);
            put_u32(out, item.marker.speech_ms);
            put_f64(out, item.marker.energy);
            break;
        case OutboxKind::Clear:
            break;
    }
    return out;
}

std::optional<OutboxItem> parse_spool_item(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty())
        return std::nullopt;
    switch (plaintext[0]) {
        case 0: {
            if (plaintext.size() < 5)
                return std::nullopt;
            // Held in 64 bits so the size check can't wrap: the largest count, 4,294,967,295, asks
            // for 8,589,934,595 bytes instead of a small wrapped number.
            std::uint64_t n = get_u32(plaintext, 1);
            if (plaintext.size() < 5 + 2 * n)
                return std::nullopt;
            return OutboxItem::audio_item(pcm16_to_f32(plaintext.subspan(5, 2 * n)));
        }
        case 1: {
            if (plaintext.size() < 23)
                return std::nullopt;
            CommitMarker marker;
            marker.side = plaintext[1] == 1 ? 1 : 0;
            marker.start = get_f64(plaintext, 2);
            marker.is_short = plaintext[10] == 1;
            marker.speech_ms = get_u32(plaintext, 11);
            marker.energy = get_f64(plaintext, 15);
            return OutboxItem::commit_item(marker);
        }
        case 2:
            return OutboxItem::clear_item();
        default:
            return std::nullopt;
    }
}

std::expected<void, std::string> write_spool_record(Spool& spool, const OutboxItem& item) {
    std::vector<std::uint8_t> plaintext = encode_spool_item(item);
    // GCM needs a nonce that isn't repeated under one key, so each record draws a new one.
    std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
    if (!random_bytes(nonce))
        return std::unexpected("seal failed");
    auto sealed = aes_gcm_seal(spool.key, nonce, plaintext);
    if (!sealed)
        return std::unexpected(sealed.error());
    // The stored length counts the nonce too, so the sum must fit in 32 bits.
    if (sealed->size() > UINT32_MAX - kAesGcmNonceSize)
        return std::unexpected("seal failed");
    std::vector<std::uint8_t> record;
    record.reserve(4 + kAesGcmNonceSize + sealed->size());
    put_u32(record, static_cast<std::uint32_t>(kAesGcmNonceSize + sealed->size()));
    record.insert(record.end(), nonce.begin(), nonce.end());
    record.insert(record.end(), sealed->begin(), sealed->end());
    if (auto ok = write_all_at(spool.file.get(), record, spool.write_pos); !ok)
        return ok;
    // Reached only when every byte was written, so a reader is not sent into a partial record.
    spool.write_pos += record.size();
    spool.kinds.push_back(static_cast<std::uint8_t>(item.kind));
    if (item.kind == OutboxKind::Audio)
        spool.samples += item.audio.size();
    return {};
}

std::expected<std::optional<OutboxItem>, std::string> read_spool_record(Spool& spool) {
    if (spool.kinds.empty())
        return std::optional<OutboxItem>{};
    std::array<std::uint8_t, 4> length_bytes{};
    if (auto ok = read_exact_at(spool.file.get(), length_bytes, spool.read_pos); !ok)
        return std::unexpected(ok.error());
    std::uint32_t length = get_u32(length_bytes, 0);
    // The split into nonce and sealed part below needs at least 12 bytes.
    if (length < kAesGcmNonceSize)
        return std::unexpected("short spool record");
    // A record can't reach past what was written; a larger length is damage, not a reason to
    // allocate gigabytes.
    if (spool.read_pos + 4 + length > spool.write_pos)
        return std::unexpected("unexpected end of file");
    std::vector<std::uint8_t> body(length);
    if (auto ok = read_exact_at(spool.file.get(), body, spool.read_pos + 4); !ok)
        return std::unexpected(ok.error());
    // Moved on before the record is opened, so the next call starts after a damaged record instead
    // of meeting it again.
    spool.read_pos += 4 + static_cast<std::uint64_t>(length);
    std::span<const std::uint8_t> all(body);
    auto plaintext =
        aes_gcm_open(spool.key, all.first<kAesGcmNonceSize>(), all.subspan(kAesGcmNonceSize));
    if (!plaintext)
        return std::unexpected("open failed");
    std::optional<OutboxItem> item = parse_spool_item(*plaintext);
    if (!item)
        return std::unexpected("bad spool record");
    spool.kinds.pop_front();
    if (item->kind == OutboxKind::Audio)
        spool.samples -= std::min<std::uint64_t>(spool.samples, item->audio.size());
    if (spool.kinds.empty()) {
        spool.read_pos = 0;
        spool.write_pos = 0;
        // A failure to cut leaves stale bytes that later writes overwrite; harmless.
        (void)::ftruncate(spool.file.get(), 0);
    }
    return item;
}

// May be called again: the cleared path keeps a second call, such as the destructor's after an
// explicit close, from deleting anything, and assigning an empty handle closes the descriptor
// once.
void close_spool(Spool& spool) {
    if (!spool.path.empty()) {
        ::unlink(spool.path.c_str());
        spool.path.clear();
    }
    spool.file = FileHandle();
    spool.kinds.clear();
    spool.read_pos = spool.write_pos = spool.samples = 0;
}

void purge_spool_dir(const std::filesystem::path& spill_dir) {
    // Nothing to report: a missing folder has nothing to sweep, and entries that can't be
    // deleted stay until the next start.
    (void)platform::delete_files_in_folder(spill_dir);
}

}  // namespace kivo::capture
