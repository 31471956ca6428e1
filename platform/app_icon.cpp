/*
 * Works out where the program's icon belongs and puts the image there, leaving a file that already
 * matches alone.
 */
#include "platform/app_icon.h"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "base/durable_file.h"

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
    // A missing file, or a folder of that name, skips the comparison and goes on to the write.
    if (fs::is_regular_file(path, ec)) {
        std::ifstream current(path, std::ios::binary);
        if (current) {
            std::string held((std::istreambuf_iterator<char>(current)), {});
            if (held == png)
                return path;
        }
    }
    fs::create_directories(path.parent_path(), ec);
    // The error code decides, not the return value, which is also false when the folder already
    // exists.
    if (ec)
        return std::unexpected("cannot make " + path.parent_path().string() + ": " + ec.message());
    fs::path temporary = path;
    // The process id keeps two running copies apart, and staying in the target's folder lets the
    // rename replace the file in one step.
    temporary += ".tmp-" + std::to_string(::getpid());
    if (!base::write_synced(temporary, png, O_CREAT | O_TRUNC, 0644)) {
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + temporary.string());
    }
    if (!base::rename_durably(temporary, path)) {
        fs::remove(temporary, ec);
        return std::unexpected("cannot write " + path.string());
    }
    return path;
}

}  // namespace kivo::platform
