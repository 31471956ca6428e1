#include "desktop/transcription/draft_notes.h"

#include <iterator>
#include <optional>
#include <utility>

#include "base/unicode_text.h"

namespace kivo::transcription {

namespace {

// Pieces hold at most about this many bytes, and all but the last at least half of it (a shorter
// run is joined with the next piece), so that a note of n bytes is at most 2n / kMaxPieceBytes + 1
// pieces and an edit copies at most about three of them.
constexpr std::size_t kMaxPieceBytes = 16 * 1024;

bool continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The byte offset of UTF-16 offset `units` in valid UTF-8 `bytes` (at most its length in code
// units); none when it falls between the two code units of a four-byte character.
std::optional<std::size_t> byte_offset(std::string_view bytes, std::size_t units) {
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (counted < units && pos < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[pos]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        counted += length == 4 ? 2 : 1;
        pos += length;
    }
    if (counted != units)
        return std::nullopt;
    return pos;
}

}  // namespace

void DraftNotes::assign(std::string_view text) {
    pieces_.clear();
    units_ = 0;
    refill(0, 0, std::string(text));
}

bool DraftNotes::replace(std::size_t from, std::size_t to, std::string_view text) {
    if (from > to || to > units_)
        return false;
    if (pieces_.empty()) {
        refill(0, 0, std::string(text));
        return true;
    }
    // The pieces where the range starts and ends; a position between two pieces counts as the end
    // of the first.
    std::size_t first = 0;
    std::size_t before_first = 0;
    while (first + 1 < pieces_.size() && before_first + pieces_[first].units < from)
        before_first += pieces_[first++].units;
    std::size_t last = first;
    std::size_t before_last = before_first;
    while (last + 1 < pieces_.size() && before_last + pieces_[last].units < to)
        before_last += pieces_[last++].units;
    auto head = byte_offset(pieces_[first].bytes, from - before_first);
    auto tail = byte_offset(pieces_[last].bytes, to - before_last);
    if (!head || !tail)
        return false;
    const std::string& last_bytes = pieces_[last].bytes;
    std::string run;
    run.reserve(*head + text.size() + (last_bytes.size() - *tail));
    run.append(pieces_[first].bytes, 0, *head).append(text).append(last_bytes, *tail);
    refill(first, last + 1, std::move(run));
    return true;
}

std::string DraftNotes::text() const {
    std::size_t bytes = 0;
    for (const Piece& piece : pieces_)
        bytes += piece.bytes.size();
    std::string whole;
    whole.reserve(bytes);
    for (const Piece& piece : pieces_)
        whole += piece.bytes;
    return whole;
}

void DraftNotes::refill(std::size_t first, std::size_t last, std::string text) {
    while (text.size() < kMaxPieceBytes / 2 && last < pieces_.size())
        text += pieces_[last++].bytes;
    for (std::size_t i = first; i < last; ++i)
        units_ -= pieces_[i].units;
    // Equal shares of at most kMaxPieceBytes, each cut at the start of a character.
    const std::size_t count = (text.size() + kMaxPieceBytes - 1) / kMaxPieceBytes;
    std::vector<Piece> cut;
    cut.reserve(count);
    std::size_t start = 0;
    for (std::size_t k = 1; k <= count; ++k) {
        std::size_t end = k == count ? text.size() : text.size() * k / count;
        while (end > start && end < text.size() && continuation_byte(text[end]))
            --end;
        Piece piece{text.substr(start, end - start), 0};
        piece.units = base::utf16_length(piece.bytes);
        units_ += piece.units;
        cut.push_back(std::move(piece));
        start = end;
    }
    auto at = pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(first),
                            pieces_.begin() + static_cast<std::ptrdiff_t>(last));
    pieces_.insert(at, std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
}

}  // namespace kivo::transcription
