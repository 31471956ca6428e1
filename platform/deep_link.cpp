/*
 * Matches a scheme, ignoring case, only when a colon follows directly: kivo-desktop:x matches,
 * kivo-desktop2:x does not.
 */
#include "platform/deep_link.h"

#include <algorithm>
#include <cctype>

namespace kivo::platform {

bool is_link_of_scheme(std::string_view arg, std::string_view scheme) {
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':')
        return false;
    return std::ranges::equal(arg.substr(0, scheme.size()), scheme, [](char a, char b) {
        // tolower is undefined for negative values, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace kivo::platform
