// HTTP GET for the update feed and packages, over libcurl's multi interface so that this loop, not
// curl, measures the time-outs on the injected clock: a stalled server never leaves a caller
// waiting longer than its limits, and tests move a fake clock instead of sleeping.

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>

#include "platform/linux/lazy_library.h"
#include "platform/self_update.h"

namespace kivo::platform {

namespace {

// libcurl is opened on the first transfer instead of being linked: the first update check runs
// well after start-up, and a linked curl would load it with its TLS, LDAP, SSH and RTMP libraries
// (and run their initialisers) before the window could show.
struct CurlApi {
    CURLcode (*global_init)(long flags) = nullptr;
    CURL* (*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL* easy) = nullptr;
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode code) = nullptr;
    CURLM* (*multi_init)() = nullptr;
    CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
    CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
    CURLMsg* (*multi_info_read)(CURLM* multi, int* queued) = nullptr;
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout_ms,
                            int* ready) = nullptr;
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

// Function is deduced from the slot, so the symbol is cast to exactly the pointer type that
// CurlApi declares for it.
template <typename Function>
bool bind_symbol(const lazy::Library& library, const char* name, Function& slot) {
    slot = lazy::resolve<Function>(library, name);
    return slot != nullptr;
}

std::expected<CurlApi, std::string> load_curl() {
    auto opened = lazy::open_library(kCurlLibrary);
    if (!opened.handle)
        return std::unexpected(opened.failure);
    const lazy::Library& library = opened;
    CurlApi api;
    // The whole list is built before the loop body runs, so every symbol has been looked up by
    // then; the first missing one in list order is named in the error.
    for (auto [name, bound] : std::initializer_list<std::pair<const char*, bool>>{
             {"curl_global_init", bind_symbol(library, "curl_global_init", api.global_init)},
             {"curl_easy_init", bind_symbol(library, "curl_easy_init", api.easy_init)},
             {"curl_easy_cleanup", bind_symbol(library, "curl_easy_cleanup", api.easy_cleanup)},
             {"curl_easy_setopt", bind_symbol(library, "curl_easy_setopt", api.easy_setopt)},
             {"curl_easy_getinfo", bind_symbol(library, "curl_easy_getinfo", api.easy_getinfo)},
             {"curl_easy_strerror", bind_symbol(library, "curl_easy_strerror", api.easy_strerror)},
             {"curl_multi_init", bind_symbol(library, "curl_multi_init", api.multi_init)},
             {"curl_multi_cleanup", bind_symbol(library, "curl_multi_cleanup", api.multi_cleanup)},
             {"curl_multi_add_handle",
              bind_symbol(library, "curl_multi_add_handle", api.multi_add_handle)},
             {"curl_multi_remove_handle",
              bind_symbol(library, "curl_multi_remove_handle", api.multi_remove_handle)},
             {"curl_multi_perform", bind_symbol(library, "curl_multi_perform", api.multi_perform)},
             {"curl_multi_info_read",
              bind_symbol(library, "curl_multi_info_read", api.multi_info_read)},
             {"curl_multi_poll", bind_symbol(library, "curl_multi_poll", api.multi_poll)},
         }) {
        if (!bound)
            return std::unexpected(fmt::format("{} has no {}", kCurlLibrary, name));
    }
    // Must come before any handle is created. It runs under the static initialisation in curl_api,
    // so two threads can't enter it together.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return std::unexpected(fmt::format("{} could not start", kCurlLibrary));
    return api;
}

// The library, opened and initialised once, or why it could not be.
const std::expected<CurlApi, std::string>& curl_api() {
    // A failure is kept as well: later transfers get the same error without another attempt until
    // the process restarts.
    static const std::expected<CurlApi, std::string> api = load_curl();
    return api;
}

// The state one transfer shares between run_get and on_body. The caller sets either text or fd;
// run_get fills in clock and cap before curl can deliver data. The flags record why on_body
// stopped, since curl itself reports just a generic write error.
struct Sink {
    std::string* text = nullptr;  // into memory
    int fd = -1;                  // or into a file
    std::uint64_t received = 0;
    std::uint64_t cap = 0;
    bool over_cap = false;
    bool write_failed = false;
    int write_errno = 0;
    std::chrono::steady_clock::time_point last_byte{};
    Clock* clock = nullptr;
};

// Called by curl from inside multi_perform with each piece of the body. Returning anything but the
// full byte count aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * count;
    sink->last_byte = sink->clock->steady_now();
    // Tested before storing, so the output never exceeds the cap. With a cap of 100 and 90
    // received, a piece of 10 is accepted, while one of 16 makes 106 and is refused whole.
    if (sink->received + bytes > sink->cap) {
        sink->over_cap = true;
        return 0;  // makes curl stop with a write error
    }
    if (sink->text) {
        sink->text->append(data, bytes);
    } else {
        size_t done = 0;
        // write may take only part of the data, so it is repeated from the first unwritten byte;
        // an interrupted call is simply tried again.
        while (done < bytes) {
            ssize_t n = ::write(sink->fd, data + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                sink->write_failed = true;
                // Saved at once, because the clean-up calls in run_get could overwrite errno
                // before the message is made.
                sink->write_errno = errno;
                return 0;
            }
            done += static_cast<size_t>(n);
        }
    }
    // Counted only once the whole piece is stored, so after a successful transfer this is the
    // exact size of the body.
    sink->received += bytes;
    return bytes;
}

// Whole seconds read as seconds, the rest as milliseconds: 15000 gives "15 s" and 1500 gives "1500
// ms".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0)
        return fmt::format("{} s", ms.count() / 1000);
    return fmt::format("{} ms", ms.count());
}

UpdateError network_error(std::string message) {
    return UpdateError{UpdateError::Kind::network, std::move(message), false};
}

// Runs one GET into `sink`. The body is complete when this returns success.
std::expected<void, UpdateError> run_get(std::string_view url, const FetchOptions& options,
                                         Sink& sink) {
    // Checked before curl_api, so a refused address doesn't even load the library.
    if (!is_allowed_update_url(url))
        return std::unexpected(
            network_error(fmt::format("the address {} is not an https address", std::string(url))));
    const auto& loaded = curl_api();
    if (!loaded)
        return std::unexpected(
            network_error("the download library could not be loaded: " + loaded.error()));
    const CurlApi& curl = *loaded;
    Clock& clock = options.clock ? *options.clock : system_clock();
    const FetchLimits& limits = options.limits;
    sink.clock = &clock;
    sink.cap = limits.max_bytes;

    CURL* easy = curl.easy_init();
    CURLM* multi = curl.multi_init();
    // Either handle may have been created without the other, so each is released on its own.
    if (!easy || !multi) {
        if (easy)
            curl.easy_cleanup(easy);
        if (multi)
            curl.multi_cleanup(multi);
        return std::unexpected(network_error("the download library could not start"));
    }
    // A string_view need not end in a null character, and curl needs a C string.
    std::string address(url);
    // curl writes into this buffer while the handle lives, so it must outlast easy_cleanup. It
    // starts empty so that a missing message can be recognised below.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps curl from using signals for its time-outs, which would disturb a program with several
    // threads.
    curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // A redirect may only lead to https (plain http only when the first address was loopback http).
    curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                     address.starts_with("https://") ? "https" : "http,https");
    curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Makes a status of 400 or above end the transfer with an error, so the server's error page is
    // not taken for a feed or a package.
    curl.easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl.easy_setopt(easy, CURLOPT_USERAGENT, "kivo-desktop-updater");
    // Refuses a body whose declared length is over the limit before any of it arrives. A body
    // without a declared length is caught by the cap in on_body.
    curl.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    // A real-time backstop for the connect phase; the loop below enforces the limits on `clock`.
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(limits.connect_timeout.count(), 1)));
    curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    std::string ca_file;
    if (options.ca_file) {
        // Kept in a variable outside the block so the path stays valid for the whole transfer.
        ca_file = options.ca_file->string();
        curl.easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
    }
    curl.multi_add_handle(multi, easy);

    const auto start = clock.steady_now();
    // Idle time is counted from the start until the first piece of the body moves this forward.
    sink.last_byte = start;
    std::optional<UpdateError> failure;
    CURLcode result = CURLE_OK;
    bool done = false;
    // Each round lets curl do what it can without blocking, looks for the end of the transfer,
    // checks the three limits, then waits briefly for network activity. The loop ends with either
    // failure set, done set, or neither if curl stopped without a result.
    while (!done) {
        int running = 0;
        if (curl.multi_perform(multi, &running) != CURLM_OK) {
            failure = network_error("the download library failed");
            break;
        }
        int queued = 0;
        // The message belongs to curl and is lost once the handle is removed, so the result is
        // copied out here.
        while (CURLMsg* msg = curl.multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        // Leaving before the limits are checked means that a transfer which finished in this round
        // isn't reported as timed out.
        if (done || running == 0)
            break;

        auto now = clock.steady_now();
        curl_off_t connected_us = 0;
        curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_us);
        // The connect time stays 0 until a connection is made. With a limit of 10 s, a clock
        // reading 10 s after start and still 0 ends the transfer; once it is non-zero, the idle
        // limit applies instead.
        if (connected_us == 0 && now - start >= limits.connect_timeout) {
            failure = network_error(fmt::format("couldn't connect to the update server within {}",
                                                seconds_text(limits.connect_timeout)));
            break;
        }
        // Only body data resets the idle time, through on_body. With a limit of 30 s and the last
        // piece at 12 s, the transfer ends when the clock reaches 42 s.
        if (connected_us != 0 && now - std::max(sink.last_byte, start) >= limits.idle_timeout) {
            failure = network_error(fmt::format("the update server sent nothing for {}",
                                                seconds_text(limits.idle_timeout)));
            break;
        }
        // Applies however steadily data arrives, so a server that trickles bytes just often enough
        // to avoid the idle limit is still cut off.
        if (now - start >= limits.overall_timeout) {
            failure = network_error(fmt::format("the transfer took longer than {}",
                                                seconds_text(limits.overall_timeout)));
            break;
        }
        // Returns early on network activity and otherwise after 100 ms of real time, so the limits
        // are looked at again soon even when nothing arrives or when the clock is a fake one.
        curl.multi_poll(multi, nullptr, 0, 100, nullptr);
    }

    long status = 0;
    // Must be read before easy_cleanup frees the handle.
    curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // curl requires this order: detach the transfer, free it, then free the multi handle.
    curl.multi_remove_handle(multi, easy);
    curl.easy_cleanup(easy);
    curl.multi_cleanup(multi);

    // From here the most specific cause wins. A time-out comes first because it leaves result at
    // CURLE_OK, which would otherwise look like an early end.
    if (failure)
        return std::unexpected(*failure);
    // This and the write failure must be tested before the general result check, since curl
    // reports both as a write error that says nothing about the cause.
    if (sink.over_cap || result == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(UpdateError{
            UpdateError::Kind::too_large,
            fmt::format("the download is larger than its limit of {} bytes", limits.max_bytes),
            false});
    if (sink.write_failed)
        return std::unexpected(UpdateError{
            UpdateError::Kind::io,
            fmt::format("the download could not be written: {}", std::strerror(sink.write_errno)),
            sink.write_errno == EACCES || sink.write_errno == EPERM});
    if (result == CURLE_HTTP_RETURNED_ERROR)
        return std::unexpected(network_error(fmt::format("the update server answered {}", status)));
    if (result != CURLE_OK)
        return std::unexpected(network_error(
            error_buffer[0] ? std::string(error_buffer) : std::string(curl.easy_strerror(result))));
    // Reached when curl had nothing left running but gave no completion message, so the body can't
    // be taken as complete.
    if (!done)
        return std::unexpected(network_error("the transfer ended early"));
    return {};
}

}  // namespace

// The body is collected in memory up to limits.max_bytes, and a partial body is dropped on
// failure.
std::expected<std::string, UpdateError> fetch_text(std::string_view url,
                                                   const FetchOptions& options) {
    std::string body;
    Sink sink;
    sink.text = &body;
    if (auto got = run_get(url, options, sink); !got)
        return std::unexpected(got.error());
    return body;
}

// Returns the number of bytes written. On failure no partial file stays behind, which
// LinuxSelfUpdater::download relies on to remove its folder.
std::expected<std::uint64_t, UpdateError> fetch_to_file(std::string_view url,
                                                        const std::filesystem::path& to,
                                                        const FetchOptions& options) {
    // An existing file is emptied, but a symbolic link in its place is refused. Mode 0600 keeps a
    // newly made file readable by its owner alone.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        return std::unexpected(
            UpdateError{UpdateError::Kind::io,
                        fmt::format("the download could not be saved: {}", std::strerror(err)),
                        err == EACCES || err == EPERM});
    }
    Sink sink;
    sink.fd = fd;
    auto got = run_get(url, options, sink);
    // Some write errors, such as a full disk, may show up only when the data is flushed, so
    // success is not reported before this.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // An earlier transfer error is kept, as it says more than the failed flush.
    if (got && !synced)
        got = std::unexpected(
            UpdateError{UpdateError::Kind::io, "the download could not be saved", false});
    if (!got) {
        ::unlink(to.c_str());
        return std::unexpected(got.error());
    }
    return sink.received;
}

}  // namespace kivo::platform
