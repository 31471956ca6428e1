#pragma once
// The program's own link scheme, kivo-desktop://. Registration writes a .desktop entry with
// MimeType=x-scheme-handler/kivo-desktop into $XDG_DATA_HOME/applications and makes it the default
// handler (xdg-mime); the desktop then starts the program with the link as its only argument.
// On Linux: platform/linux/xdg_deep_link.h; in tests: DirectDeepLinks
// (platform/fake/direct_deep_links.h).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

class DeepLinks {
  public:
    virtual ~DeepLinks() = default;
    // Registers every scheme this service was made with ("kivo-desktop").
    virtual std::expected<void, std::string> register_schemes() = 0;
    // The links this process was started with: arguments after the program path that are links of
    // a registered scheme.
    virtual std::expected<std::vector<std::string>, std::string> current() = 0;
    // Subscribes to links that arrive while running. The handler gets a JSON array of link texts
    // (the form the open-link event carries).
    virtual void on_open_link(std::function<void(const std::string& payload)> handler) = 0;
    // A second launch's argv (program path first): when it holds exactly one argument and that is a
    // link of a registered scheme, raises the open-link event with it. Main thread.
    virtual void handle_second_launch(const std::vector<std::string>& args) = 0;
};

// Whether `arg` is a link of `scheme` (compared without regard to case, as URL schemes are).
bool is_link_of_scheme(std::string_view arg, std::string_view scheme);

}  // namespace kivo::platform
