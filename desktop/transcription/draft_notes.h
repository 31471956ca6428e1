#pragma once
// The typed notes of a capture the page has not saved, as the backend keeps them: the raw text of
// the page's notes field (not trimmed), which the page changes by edits, so that a key typed in a
// long note costs what it changed and not the note. Positions are UTF-16 code units, as the page
// counts them. The text is held in pieces of a few KiB, each knowing its length in code units, so
// that finding a position and changing the text around it cost about one piece plus the edit's
// own text, however long the note is.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::transcription {

class DraftNotes {
  public:
    // The whole text (valid UTF-8), replacing what was kept.
    void assign(std::string_view text);
    // Replaces the code units [from, to) with `text` (valid UTF-8). False, changing nothing, when
    // the range is reversed, ends past the text, or an end falls between the two halves of a
    // surrogate pair (inside one character here).
    bool replace(std::size_t from, std::size_t to, std::string_view text);

    std::string text() const;
    // The length in UTF-16 code units.
    std::size_t size() const { return units_; }

  private:
    struct Piece {
        std::string bytes;
        std::size_t units = 0;
    };
    // Puts `text` in place of pieces [first, last), cut into pieces anew.
    void refill(std::size_t first, std::size_t last, std::string text);

    std::vector<Piece> pieces_;
    std::size_t units_ = 0;
};

}  // namespace kivo::transcription
