#include "platform/app_icon.h"

#include <fstream>
#include <iterator>

#include <unistd.h>

namespace kivo::platform {

namespace fs = std::filesystem;

std::optional<fs::path> app_icon_path(const EnvLookup& env) {
    auto data = roaming_app_data_dir(env);
    if (!data)
        return std::nullopt;
    return *data / "icons" / "hicolor" / "256x256" / "apps" /
           (std::string(kAppIdentifier) + ".png");
}

std::expected<fs::path, std::string> install_app_icon(const fs::path& path, std::string_view png) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        std::ifstream current(path, std::ios::binary);
        if (current) {
            std::string held((std::istreambuf_iterator<char>(current)), {});
            if (held == png)
                return path;
        }
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected("cannot make " + path.parent_path().string() + ": " + ec.message());
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out.flush()) {
            fs::remove(temporary, ec);
            return std::unexpected("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string());
    }
    return path;
}

}  // namespace kivo::platform
