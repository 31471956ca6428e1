/*
 * Turns a realtime service address into the host, port, target and TLS flag needed to connect,
 * builds the subprotocol header value and recognises loopback hosts. The parser cuts the text from
 * the outside in: scheme, fragment, path, user info, then host and port. Bad input comes back as
 * an error string in the expected result.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "desktop/transcription/realtime_socket.h"

namespace kivo::transcription {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A letter must come first, so "a+b" passes and "1ws" does not.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
        return false;
    return std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_realtime_url(std::string_view text) {
    const auto colon = text.find("://");
    if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
        return std::unexpected("relative URL without a base");
    ParsedUrl parsed;
    parsed.scheme = lower(text.substr(0, colon));
    parsed.scheme_ok = parsed.scheme == "ws" || parsed.scheme == "wss";
    parsed.url.secure = parsed.scheme == "wss";
    std::string_view rest = text.substr(colon + 3);
    // The fragment goes first, so that a slash or question mark inside it is not taken for the
    // start of the path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    const auto path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    std::string_view target =
        path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
    // User info is dropped up to the last '@', so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::unexpected("invalid IPv6 address");
        // The brackets are left out of the stored host: "[::1]:80" gives "::1", the form the
        // address parser accepts.
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::unexpected("invalid IPv6 address");
            port = after.substr(1);
        }
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(host), ec);
        if (ec)
            return std::unexpected("invalid IPv6 address");
    } else {
        const auto port_colon = authority.rfind(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos)
            port = authority.substr(port_colon + 1);
        if (host.find_first_of(" <>\"\\^`{|}%") != std::string_view::npos)
            return std::unexpected("invalid domain character");
    }
    if (host.empty())
        return std::unexpected("empty host");
    // A colon with nothing after it counts as no port and gets the scheme's default.
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The end check refuses trailing text such as "80x", which from_chars alone would read as
        // 80.
        if (error != std::errc{} || end != port.data() + port.size() || value > 65'535)
            return std::unexpected("invalid port number");
        parsed.url.port = std::to_string(value);
    } else {
        parsed.url.port = parsed.url.secure ? "443" : "80";
    }
    parsed.url.host = lower(host);
    parsed.url.target = target.empty() ? std::string("/") : std::string(target);
    // A request target must start with a slash, so a bare query gets one in front.
    if (parsed.url.target.front() == '?')
        parsed.url.target.insert(parsed.url.target.begin(), '/');
    return parsed;
}

std::expected<std::string, std::string> subprotocol_header(std::string_view credential) {
    std::string value = "realtime, openai-insecure-api-key.";
    value += credential;
    // A carriage return or line feed would end the header line early, so control characters other
    // than tab are refused. Bytes above 127 pass.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c == 127))
            return std::unexpected("failed to parse header value");
    }
    return value;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost")
        return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

}  // namespace kivo::transcription
