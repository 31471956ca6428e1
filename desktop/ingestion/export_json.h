#pragma once
// A pull JSON reader over a byte stream, for the entries of a chat export: the caller walks the
// value key by key and element by element, keeps only what it asks for (strings are read up to a
// character limit and the rest passed over) and skips everything else without building it. It
// reads from its source only when it needs the next byte, so a source that counts what it has
// handed out (ExportEntryReader's repair marks) sees the count move with the parse.
//
// Malformed JSON, a value of the wrong shape where the caller demands one, and nesting deeper
// than 128 levels end the read: the reader throws JsonStop, which never leaves the reading
// functions of the chat-export reader (they turn it into an ExportError).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::ingestion {

struct JsonStop {
    std::string message;
};

class JsonPull {
  public:
    using Source = std::function<std::expected<std::size_t, std::string>(char*, std::size_t)>;
    enum class Kind { object, array, string, number, boolean, null };

    explicit JsonPull(Source source);

    // The kind of the next value (white space skipped).
    Kind peek();
    void begin_object();
    // The next key of the object being read, false (and the object closed) at its end.
    bool next_key(std::string& key);
    void begin_array();
    // True when another element follows, false (and the array closed) at its end.
    bool next_element();
    // A string's first `max_chars` characters; the rest is read and dropped.
    std::string read_string(std::size_t max_chars);
    // A number as written (at most `max_bytes` of it kept).
    std::string read_number(std::size_t max_bytes = 64);
    bool read_boolean();
    void read_null();
    void skip_value();
    // Nothing but white space may follow the top-level value.
    void expect_end();

    [[noreturn]] void fail(std::string message);
    // "expected <what>" for a value of the wrong shape.
    [[noreturn]] void expected(std::string_view what);

  private:
    int peek_byte();
    int next_byte();
    void skip_space();
    void enter();
    void literal(std::string_view rest);
    bool refill();

    Source source_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    std::vector<bool> first_;  // per open container: no member read yet
};

}  // namespace kivo::ingestion
