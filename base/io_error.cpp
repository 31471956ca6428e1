/*
 * Turns errno values into IoError values: a switch picks the kind, and the message joins the
 * system's text with the number. last_io_error and errno_message both go through
 * io_error_from_errno, so one code gives one wording everywhere. The step from a kind to its name
 * is separate: a table indexed by the enum's value, which ties this code to the order in which the
 * header lists the kinds.
 */
#include "base/io_error.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace kivo::base {

std::string_view io_kind_name(IoKind kind) {
    // The order must match IoKind entry for entry, since the position is the only link: NotFound
    // is 0 and Uncategorized is 43, hence 44 names. A kind added in one place alone would shift
    // the names after it.
    static constexpr std::array<std::string_view, 44> kNames = {
        "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "HostUnreachable",
        "NetworkUnreachable", "ConnectionAborted", "NotConnected", "AddrInUse", "AddrNotAvailable",
        "NetworkDown", "BrokenPipe", "AlreadyExists", "WouldBlock", "NotADirectory", "IsADirectory",
        "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop", "StaleNetworkFileHandle",
        "InvalidInput", "InvalidData", "TimedOut", "WriteZero", "StorageFull", "NotSeekable",
        "QuotaExceeded", "FileTooLarge", "ResourceBusy", "ExecutableFileBusy", "Deadlock",
        "CrossesDevices", "TooManyLinks", "InvalidFilename", "ArgumentListTooLong", "Interrupted",
        "Unsupported", "UnexpectedEof", "OutOfMemory", "InProgress", "TooManyOpenFiles",
        "InputOutputError", "Other", "Uncategorized",
    };
    const auto index = static_cast<std::size_t>(kind);
    // A value outside the enum falls back to the last name instead of reading past the table; a
    // negative one becomes a huge index in the cast and ends there too.
    return index < kNames.size() ? kNames[index] : "Uncategorized";
}

namespace {

// InvalidData, WriteZero, UnexpectedEof and Other have no errno here, so code that wants those
// kinds must set them itself.
IoKind kind_of_errno(int e) {
    switch (e) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case ECONNREFUSED: return IoKind::ConnectionRefused;
        case ECONNRESET: return IoKind::ConnectionReset;
        case EHOSTUNREACH: return IoKind::HostUnreachable;
        case ENETUNREACH: return IoKind::NetworkUnreachable;
        case ECONNABORTED: return IoKind::ConnectionAborted;
        case ENOTCONN: return IoKind::NotConnected;
        case EADDRINUSE: return IoKind::AddrInUse;
        case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
        case ENETDOWN: return IoKind::NetworkDown;
        case EPIPE: return IoKind::BrokenPipe;
        case EEXIST: return IoKind::AlreadyExists;
        // On Linux EAGAIN is the same number, so a case of its own would be a duplicate and not
        // compile.
        case EWOULDBLOCK: return IoKind::WouldBlock;
        case ENOTDIR: return IoKind::NotADirectory;
        case EISDIR: return IoKind::IsADirectory;
        case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
        case EROFS: return IoKind::ReadOnlyFilesystem;
        case ELOOP: return IoKind::FilesystemLoop;
        case ESTALE: return IoKind::StaleNetworkFileHandle;
        case EINVAL: return IoKind::InvalidInput;
        case ETIMEDOUT: return IoKind::TimedOut;
        case ENOSPC: return IoKind::StorageFull;
        case ESPIPE: return IoKind::NotSeekable;
        case EDQUOT: return IoKind::QuotaExceeded;
        case EFBIG: return IoKind::FileTooLarge;
        case EBUSY: return IoKind::ResourceBusy;
        case ETXTBSY: return IoKind::ExecutableFileBusy;
        case EDEADLK: return IoKind::Deadlock;
        case EXDEV: return IoKind::CrossesDevices;
        case EMLINK: return IoKind::TooManyLinks;
        case ENAMETOOLONG: return IoKind::InvalidFilename;
        case E2BIG: return IoKind::ArgumentListTooLong;
        case EINTR: return IoKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoKind::Unsupported;
        case ENOMEM: return IoKind::OutOfMemory;
        case EINPROGRESS: return IoKind::InProgress;
        case EMFILE:
        case ENFILE: return IoKind::TooManyOpenFiles;
        case EIO: return IoKind::InputOutputError;
        // Codes without a case, 0 among them, still get a message with their number, so nothing is
        // lost in the text.
        default: return IoKind::Uncategorized;
    }
}

}  // namespace

IoError io_error_from_errno(int error_number) {
    return IoError{kind_of_errno(error_number),
                   system_error_text(error_number) + " (os error " +
                       std::to_string(error_number) + ")"};
}

// Call this straight after the failed call: any library call in between may overwrite errno.
IoError last_io_error() { return io_error_from_errno(errno); }

std::string errno_message(int error_number) { return io_error_from_errno(error_number).message; }

// Copied into a string at once, because strerror may reuse its buffer on a later call.
std::string system_error_text(int error_number) { return std::strerror(error_number); }

}  // namespace kivo::base
