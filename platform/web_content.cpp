/*
 * Looks up and decompresses embedded assets, answers window permission checks and decides whether
 * a development certificate applies to a service origin. load_asset hands its normalized key to
 * content_type_for, while dev_trusted_certificate uses loopback_https_host for both the decision
 * and the host it stores. No state is kept between calls. A missing asset or a refused origin
 * comes back as nullopt, and only a failed decompression yields an error string.
 */
#include "platform/web_content.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <brotli/decode.h>

namespace kivo::platform {

std::string_view content_type_for(std::string_view key) {
    auto dot = key.rfind('.');
    auto slash = key.rfind('/');
    // A dot before the last slash belongs to a directory: in "/a.b/LICENSE" the dot is at 2 and
    // the slash at 4, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    auto ext = key.substr(dot + 1);
    struct Type {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"woff2", "font/woff2"},
        {"svg", "image/svg+xml"},
        {"md", "text/markdown; charset=utf-8"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"},
    };
    // The comparison is case-sensitive, so "/A.PNG" gets the default type.
    for (const auto& type : kTypes)
        if (type.ext == ext)
            return type.type;
    return "application/octet-stream";
}

std::expected<std::optional<ServedAsset>, std::string> load_asset(
    std::span<const EmbeddedAsset> assets, std::string_view key) {
    // Table keys start with "/", so one is added when absent; an empty key becomes "/".
    std::string wanted = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
    auto it = std::ranges::find_if(assets, [&](const EmbeddedAsset& a) { return a.key == wanted; });
    if (it == assets.end())
        return std::optional<ServedAsset>{};
    std::string content(it->size, '\0');
    // Holds the buffer's capacity going in and the number of bytes written coming out. A stream
    // longer than the recorded size fails to decode, and a shorter one is caught by comparing the
    // two sizes.
    size_t decoded = content.size();
    auto status = BrotliDecoderDecompress(it->brotli.size(),
                                          reinterpret_cast<const uint8_t*>(it->brotli.data()),
                                          &decoded, reinterpret_cast<uint8_t*>(content.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size)
        return std::unexpected("the embedded asset " + wanted + " is damaged");
    return std::optional<ServedAsset>{
        ServedAsset{std::move(content), std::string(content_type_for(wanted))}};
}

bool Capability::grants(std::string_view window, std::string_view permission) const {
    return std::ranges::find(windows, window) != windows.end() &&
           std::ranges::find(permissions, permission) != permissions.end();
}

std::optional<std::string> loopback_https_host(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme))
        return std::nullopt;
    auto authority = url.substr(kScheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);  // WebKit wants an IPv6 host without brackets
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string lower(host);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    bool loopback = lower == "localhost" || lower == "::1";
    if (lower.starts_with("127.")) {
        // A dotted IPv4 address in 127.0.0.0/8: four numbers, each 0..255.
        int parts = 0;
        bool valid = true;
        std::string_view rest = lower;
        while (valid && !rest.empty()) {
            auto dot = rest.find('.');
            auto part = rest.substr(0, dot);
            // The length and digit checks must come before std::stoi, which then sees at most 999
            // and cannot throw.
            valid = !part.empty() && part.size() <= 3 &&
                    std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }) &&
                    std::stoi(std::string(part)) <= 255;
            ++parts;
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
            // A trailing dot leaves nothing to parse, so without this "127.0.0.1." would end the
            // loop with four valid parts.
            if (dot != std::string_view::npos && rest.empty())
                valid = false;
        }
        // The count refuses short forms such as "127.1".
        loopback = valid && parts == 4;
    }
    if (!loopback)
        return std::nullopt;
    return lower;
}

std::optional<DevTrustedCertificate> dev_trusted_certificate(std::string_view service_origin,
                                                             const char* file) {
    // An empty path counts as no certificate, just like a null one.
    if (!file || !*file)
        return std::nullopt;
    auto host = loopback_https_host(service_origin);
    if (!host)
        return std::nullopt;
    return DevTrustedCertificate{file, *host};
}

}  // namespace kivo::platform
