// The kivo-desktop:// scheme on a freedesktop desktop: a .desktop entry that declares
// x-scheme-handler/<scheme>, made the default handler with xdg-mime.

#include <fstream>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/app_icon.h"
#include "platform/linux/linux_platform.h"
#include "platform/process.h"

namespace kivo::platform {

namespace {

// Quotes one Exec argument by the desktop entry rules: inside double quotes, with the double quote,
// backtick, dollar sign and backslash escaped, and % doubled.
std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// The desktop entry file format escapes \ as \\ inside values.
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class XdgDeepLinks final : public DeepLinks {
  public:
    XdgDeepLinks(EnvLookup env, std::vector<std::string> schemes, std::vector<std::string> argv,
                 std::string program, std::string app_name, std::string desktop_file_id)
        : env_(std::move(env)),
          schemes_(std::move(schemes)),
          argv_(std::move(argv)),
          program_(std::move(program)),
          app_name_(std::move(app_name)),
          desktop_file_id_(std::move(desktop_file_id)) {}

    std::expected<void, std::string> register_schemes() override {
        auto data = data_home(env_);
        if (!data)
            return std::unexpected(std::string("no data folder to register the link in"));
        auto folder = *data / "applications";
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        auto file = folder / desktop_file_id_;
        std::string mime;
        for (const auto& scheme : schemes_)
            mime += "x-scheme-handler/" + scheme + ";";
        // One entry serves both the link scheme and the desktop's application menu.
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + escape_value(app_name_) +
                            "\nComment=Meeting notes and live transcripts\nExec=" +
                            escape_value(quote_exec_argument(program_)) + " %u\n";
        if (auto icon = app_icon_path(env_))
            entry += "Icon=" + escape_value(icon->string()) + "\n";
        entry += "Terminal=false\nCategories=Office;AudioVideo;\nStartupNotify=true\n"
                 "StartupWMClass=kivo-desktop\nMimeType=" +
                 mime + "\n";
        auto temporary = file;
        temporary += ".tmp-" + std::to_string(::getpid());
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << entry;
            if (!out.flush())
                return std::unexpected("cannot write " + temporary.string());
        }
        std::filesystem::rename(temporary, file, ec);
        if (ec) {
            std::filesystem::remove(temporary, ec);
            return std::unexpected("cannot write " + file.string());
        }
        for (const auto& scheme : schemes_) {
            ProcessRequest request;
            request.program = "xdg-mime";
            request.args = {"default", desktop_file_id_, "x-scheme-handler/" + scheme};
            request.timeout = std::chrono::seconds(10);
            auto ran = PosixProcessRunner().run(request);
            if (!ran)
                return std::unexpected(ran.error());
            if (!ran->succeeded())
                return std::unexpected("xdg-mime could not make Kivo the handler of " + scheme +
                                       " links");
        }
        return {};
    }

    std::expected<std::vector<std::string>, std::string> current() override {
        std::vector<std::string> links;
        for (size_t i = 1; i < argv_.size(); ++i)
            if (is_registered_link(argv_[i]))
                links.push_back(argv_[i]);
        return links;
    }

    void on_open_link(std::function<void(const std::string&)> handler) override {
        handlers_.push_back(std::move(handler));
    }

    void handle_second_launch(const std::vector<std::string>& args) override {
        if (args.size() != 2 || !is_registered_link(args[1]))
            return;
        auto payload = nlohmann::json::array({args[1]}).dump();
        for (auto& handler : handlers_)
            handler(payload);
    }

  private:
    bool is_registered_link(std::string_view arg) const {
        for (const auto& scheme : schemes_)
            if (is_link_of_scheme(arg, scheme))
                return true;
        return false;
    }

    EnvLookup env_;
    std::vector<std::string> schemes_;
    std::vector<std::string> argv_;
    std::string program_;
    std::string app_name_;
    std::string desktop_file_id_;
    std::vector<std::function<void(const std::string&)>> handlers_;
};

}  // namespace

std::unique_ptr<DeepLinks> make_xdg_deep_links(EnvLookup env, std::vector<std::string> schemes,
                                               std::vector<std::string> argv, std::string program,
                                               std::string app_name, std::string desktop_file_id) {
    return std::make_unique<XdgDeepLinks>(std::move(env), std::move(schemes), std::move(argv),
                                          std::move(program), std::move(app_name),
                                          std::move(desktop_file_id));
}

}  // namespace kivo::platform
