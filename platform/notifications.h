#pragma once
// Desktop notifications (libnotify on Linux).

#include <expected>
#include <string>
#include <string_view>

namespace kivo::platform {

class Notifications {
public:
    virtual ~Notifications() = default;
    // Shows one notification with a title and a body. Returns an error when the desktop refused it.
    virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace kivo::platform
