#pragma once
// The I/O error that file work in both programs returns: a kind that callers branch on and log by
// name, and the text that reaches the member unchanged.

#include <string>
#include <string_view>

namespace kivo::base {

enum class IoKind {
    NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
    ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
    WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
    StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
    QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
    InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
    TooManyOpenFiles, InputOutputError, Other, Uncategorized,
};

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;
};

// The kind's name as the companion logs it ("NotFound", "AlreadyExists", ...).
std::string_view io_kind_name(IoKind kind);

// An error from an errno value, with the system's own text.
IoError io_error_from_errno(int error_number);

// The error the last failed system call left in errno.
IoError last_io_error();

// Only the text of io_error_from_errno, for callers that report failures as plain strings.
std::string errno_message(int error_number);

// The system's text alone ("No such file or directory"), for messages that never carried the code.
std::string system_error_text(int error_number);

inline constexpr std::string_view kNotPlainDirectory = "seed queue path is not a plain directory";

}  // namespace kivo::base
