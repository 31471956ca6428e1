#pragma once
// Builds asset-table content in tests: the brotli stream an EmbeddedAsset carries.

#include <brotli/encode.h>

#include <string>
#include <string_view>

namespace kivo::platform {

inline std::string brotli_compress(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

}  // namespace kivo::platform
