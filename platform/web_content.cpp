#include "platform/web_content.h"

#include <algorithm>

#include <brotli/decode.h>

namespace kivo::platform {

std::string_view content_type_for(std::string_view key) {
    auto dot = key.rfind('.');
    auto slash = key.rfind('/');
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
    for (const auto& type : kTypes)
        if (type.ext == ext)
            return type.type;
    return "application/octet-stream";
}

std::expected<std::optional<ServedAsset>, std::string> load_asset(
    std::span<const EmbeddedAsset> assets, std::string_view key) {
    std::string wanted = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
    auto it = std::ranges::find_if(assets, [&](const EmbeddedAsset& a) { return a.key == wanted; });
    if (it == assets.end())
        return std::optional<ServedAsset>{};
    std::string content(it->size, '\0');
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

}  // namespace kivo::platform
