/*
 * Reads the signing key of a development run from a file and uses it to sign links to a loopback
 * service. The reader refuses a file on its type, owner and mode before it looks at the content.
 * The signer splits a link into authority, path with query, and fragment, signs the middle part
 * together with an expiry time, and puts the pieces together again.
 */
#include "platform/dev_service_link.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "platform/web_content.h"

namespace kivo::platform {

std::expected<std::string, std::string> read_dev_service_key(const std::filesystem::path& file) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is refused even when its target would pass
    // the checks below.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::unexpected(file.string() + " is not a plain file");
    if (info.st_uid != ::geteuid())
        return std::unexpected(file.string() + " belongs to another user");
    // The mask covers every group and other bit, not just reading: 0640 & 077 is 040, so that file
    // is refused, while 0600 gives 0.
    if ((info.st_mode & 077) != 0)
        return std::unexpected(file.string() + " can be read by other users");
    auto text = base::read_small_file(file, 4096);
    if (!text)
        return std::unexpected(file.string() + " could not be read");
    std::string key = *text;
    // Trimmed before the length check, so the line end an editor or echo adds neither counts
    // towards the 32 characters nor enters the HMAC.
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    if (key.size() < 32)
        return std::unexpected(file.string() + " holds no key");
    return key;
}

std::string sign_dev_service_link(std::string_view service_origin, std::string_view url,
                                  std::string_view key, std::int64_t now_seconds) {
    if (key.empty() || !loopback_https_host(service_origin) || !loopback_https_host(url))
        return std::string(url);
    constexpr std::string_view kScheme = "https://";
    auto fragment_at = url.find('#');
    auto fragment = fragment_at == std::string_view::npos ? std::string_view{} : url.substr(fragment_at);
    auto link = url.substr(0, fragment_at);
    auto path_at = link.find_first_of("/?", kScheme.size());
    auto authority = link.substr(0, path_at);
    auto rest = path_at == std::string_view::npos ? std::string_view{} : link.substr(path_at);
    // A link without a path asks for "/", as the browser does. Built by appending: g++ 12's
    // optimiser warns of an overlap that cannot happen (-Wrestrict) on an insert at the front.
    std::string path_and_query(rest.empty() || rest.front() == '?' ? "/" : "");
    path_and_query += rest;

    auto expires = now_seconds + kDevServiceLinkSeconds;
    // The expiry is part of the signed text, so changing it in the link makes the signature wrong.
    std::string message = fmt::format("{}\n{}", expires, path_and_query);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string signature;
    for (unsigned int i = 0; i < length; ++i)
        signature += fmt::format("{:02x}", digest[i]);
    // A link that already has a query gets the parameter with "&"; a second "?" would become part
    // of the last value.
    char separator = path_and_query.find('?') == std::string::npos ? '?' : '&';
    return fmt::format("{}{}{}kivo-run={}.{}{}", authority, path_and_query, separator, expires,
                       signature, fragment);
}

}  // namespace kivo::platform
