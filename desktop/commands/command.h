#pragma once
// The command surface between the front end and the backend.
//
// The front end calls the backend only through named commands with one JSON object of camelCase
// arguments. The shell owns the table of names and each command's kind (main thread, task, blocking
// pool); each subsystem owns its command bodies and registers them by name:
//
//     void register_tray_commands(CommandTable& table, TrayState& tray) {
//         table.set_body("set_tray_stories", [&tray](const CommandArgs& args, CommandContext&) ->
//         CommandResult {
//             auto enabled = args.boolean("enabled");
//             if (!enabled)
//                 return std::unexpected(enabled.error());
//             ...
//             return nullptr;
//         });
//     }
//
// A body reads its arguments in the order of its parameters and returns at the first refusal, so a
// refused call changes nothing. A name in the table with no body registered answers that this part
// of Kivo is not available yet.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::commands {

// Success: one JSON value, whose objects reach the page with their keys in the order they were
// set (a reply whose keys have a fixed order builds it as nlohmann::ordered_json; a value built as
// nlohmann::json converts with its keys sorted). Failure: the text the front end shows unchanged.
using Reply = nlohmann::ordered_json;
using CommandResult = std::expected<Reply, std::string>;

// How the reasons of a type mismatch name the value that was found, in the same words the bridge
// uses on every platform: "invalid type: string \"x\", expected a boolean". Record readers of other
// subsystems use these so every refusal reads alike.
std::string describe_json_value(const nlohmann::json& value);
std::string invalid_type_reason(const nlohmann::json& value, std::string_view expected);

// Reads one command's arguments by key, with the bridge's refusal texts:
//   missing key:  "invalid args `KEY` for command `NAME`: command NAME missing required key KEY"
//   wrong shape:  "invalid args `KEY` for command `NAME`: <what the JSON reader found wrong>"
// Optional readers treat a missing key and null alike as absent.
class CommandArgs {
  public:
    // `args` is the call's argument value; null (a call without arguments) reads as an empty
    // object, anything else but an object reads as a raw byte body, which every key refuses. `args`
    // must outlive the reader.
    CommandArgs(std::string_view command, const nlohmann::json& args);

    std::expected<std::string, std::string> text(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    std::expected<std::int64_t, std::string> i64(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;

    std::expected<std::optional<std::string>, std::string> optional_text(
        std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view key) const;
    std::expected<std::optional<std::uint32_t>, std::string> optional_u32(
        std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(
        std::string_view key) const;
    std::expected<std::optional<std::int64_t>, std::string> optional_i64(
        std::string_view key) const;
    std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(
        std::string_view key) const;

    // A record type read by its own reader. The reader gets the JSON value (never null) and returns
    // the record or a description of what is wrong, which becomes the refusal's reason.
    template <typename T>
    std::expected<T, std::string> record(
        std::string_view key,
        const std::function<std::expected<T, std::string>(const nlohmann::json&)>& reader) const {
        auto value = required(key);
        if (!value)
            return std::unexpected(value.error());
        auto read = reader(**value);
        if (!read)
            return std::unexpected(invalid(key, read.error()));
        return std::move(*read);
    }
    template <typename T>
    std::expected<std::optional<T>, std::string> optional_record(
        std::string_view key,
        const std::function<std::expected<T, std::string>(const nlohmann::json&)>& reader) const {
        auto value = optional(key);
        if (!value)
            return std::unexpected(value.error());
        if (!*value)
            return std::optional<T>{};
        auto read = reader(**value);
        if (!read)
            return std::unexpected(invalid(key, read.error()));
        return std::optional<T>{std::move(*read)};
    }

    std::string_view command() const { return command_; }
    // The whole refusal text for `key` with the given reason.
    std::string invalid(std::string_view key, std::string_view reason) const;

  private:
    // The value under `key`, or the missing-key / bytes-payload refusal.
    std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;
    // The value under `key`, nullptr when it is missing or null, or the bytes-payload refusal.
    std::expected<const nlohmann::json*, std::string> optional(std::string_view key) const;

    std::string bytes_payload(std::string_view key) const;

    std::string command_;
    const nlohmann::json& args_;
};

// What a body may know about its call besides the arguments.
struct CommandContext {
    std::string_view window;  // label of the calling window: "main", "recorder", "call-banner"
    // For a main-thread body that must not wait inside the call: called inside the body, it hands
    // the call's answer to the function it returns, which answers once, from any thread, and the
    // body's own return value is dropped. Empty where the caller answers only inside the call.
    std::function<std::function<void(CommandResult)>()> answer_later = {};
};

using CommandBody = std::function<CommandResult(const CommandArgs&, CommandContext&)>;

enum class CommandKind {
    main,           // decoded and run on the main thread inside the call
    task,           // run on the shared runtime; the call returns at once
    blocking_pool,  // a task whose work runs on the blocking pool
};

// Where a task runs. The recording and the sign-in must answer at once however much other work
// runs, so each has a lane of its own that no other command uses; every other task runs where its
// kind says. The capture store's commands wait on the disk, which may take long or never answer,
// and must keep their order: they have a lane of their own, off the window's thread.
enum class Lane {
    shared,         // the shared runtime, or its blocking pool
    recording,      // capture start, stop and log
    sign_in,        // the token store
    capture_store,  // the capture store's reads and writes
};

class CommandTable {
  public:
    // Registers the body of a command in the table. Registering a name that is not in the table
    // is a programming error and aborts in debug builds.
    virtual void set_body(std::string_view name, CommandBody body) = 0;

  protected:
    ~CommandTable() = default;
};

}  // namespace kivo::commands
