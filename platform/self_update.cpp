/*
 * Decides whether a release is newer than the running one, reads the feed that describes it, and
 * checks a package file against its minisign signature. Versions are parsed strictly first, and
 * comparison relies on what parsing refused. The key passes through two base64 layers before
 * verification, which takes the parsed key, the signature's text and the package's path. Bad input
 * comes back as an empty optional, an error text or false. The functions share no state beyond the
 * one-time start of libsodium, and the downloaded files belong to DownloadedPackage, which deletes
 * them when it goes away.
 */
#include "platform/self_update.h"

#include <sodium.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kivo::platform {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Accepts "0" but not "01" or an empty text. A number too large for 64 bits is refused by
// from_chars instead of wrapping round.
std::optional<std::uint64_t> read_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

bool is_identifier(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// Keeps empty parts, so "1..2" gives three and an empty text gives one; callers rely on this to
// refuse doubled dots. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char by) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t at = s.find(by, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

int compare_identifiers(std::string_view a, std::string_view b) {
    bool a_num = all_digits(a), b_num = all_digits(b);
    if (a_num && b_num) {
        // Compares numbers as text, so they cannot overflow: the shorter one is smaller, "9"
        // before "10". This holds because parse_version refuses leading zeros.
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A number ranks below an identifier with letters, so 1.0.0-1 comes before 1.0.0-alpha.
    if (a_num != b_num)
        return a_num ? -1 : 1;
    // Compares by character code, which puts capitals before small letters: "Beta" before "alpha".
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Splits a minisign file into its lines, dropping a carriage return before each line break.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (auto line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
    }
    // The callers count lines exactly, so the break at the end of the file must not add one:
    // "a\nb\n" splits into three parts and leaves two.
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space, unlike the other prefix, because the text after it is signed and must start at
// exactly the right character.
constexpr std::string_view kTrusted = "trusted comment: ";

bool init_sodium() {
    // A static local is initialised once even when several threads arrive together. sodium_init
    // returns 1 when it had already run, so zero and above both mean ready.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

// ---- versions ----------------------------------------------------------------------------------

std::optional<Version> parse_version(std::string_view text) {
    if (!text.empty() && (text[0] == 'v' || text[0] == 'V'))
        text.remove_prefix(1);
    // The build part is checked, then dropped, so 1.2.3+5 and 1.2.3+9 compare equal. It goes first
    // because it may contain a hyphen, which would otherwise be taken for the start of a
    // pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part))
                return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    // Splits at the first hyphen, and later ones belong to the identifiers: 1.0.0-rc-1.2 has the
    // pre-release parts "rc-1" and "2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto part : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(part) || (all_digits(part) && part.size() > 1 && part[0] == '0'))
                return std::nullopt;
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    // Three numbers are required, so "1.2" is not a version.
    if (core.size() != 3)
        return std::nullopt;
    auto major = read_number(core[0]), minor = read_number(core[1]), patch = read_number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_versions(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    // A release ranks above every pre-release of the same numbers.
    if (a.prerelease.empty() || b.prerelease.empty()) {
        if (a.prerelease.empty() == b.prerelease.empty())
            return 0;
        return a.prerelease.empty() ? 1 : -1;
    }
    // The first differing part decides: for rc.2 against rc.10 the first parts are equal, then 2
    // is below 10, so rc.2 is older.
    for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i)
        if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0)
            return c;
    if (a.prerelease.size() == b.prerelease.size())
        return 0;
    // When the shared parts are equal the longer list ranks higher: alpha comes before alpha.1.
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto c = parse_version(candidate);
    auto r = parse_version(current);
    // A version that cannot be read on either side counts as not newer, and so do equal versions.
    if (!c || !r)
        return false;
    return compare_versions(*c, *r) > 0;
}

// ---- the release manifest ----------------------------------------------------------------------

std::string release_platform_key() {
    // Builds the key to look up in the feed from the machine name the kernel reports, folding two
    // aliases into one spelling: arm64 gives linux-aarch64. If uname fails, x86_64 is assumed.
    struct utsname name {};
    std::string machine = uname(&name) == 0 ? name.machine : "x86_64";
    if (machine == "amd64")
        machine = "x86_64";
    if (machine == "arm64")
        machine = "aarch64";
    return "linux-" + machine;
}

// Without need_package a feed that lacks this platform still yields its version and notes. An
// entry that is present but malformed is an error in both cases.
std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view json,
                                                                   std::string_view platform,
                                                                   bool need_package) {
    // The false turns exceptions off, so broken JSON comes back as a discarded value and is tested
    // on the next line.
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::unexpected(std::string("the update feed is not a JSON object"));
    ReleaseManifest manifest;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string())
        return std::unexpected(std::string("the update feed has no version"));
    manifest.version = version->get<std::string>();
    if (!parse_version(manifest.version))
        return std::unexpected("the update feed's version \"" + manifest.version +
                               "\" is not a version number");
    // Notes and date are optional: when missing or not text they keep their default instead of
    // failing the feed.
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string())
        manifest.notes = notes->get<std::string>();
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string())
        manifest.pub_date = date->get<std::string>();

    auto platforms = doc.find("platforms");
    const nlohmann::json* entry = nullptr;
    if (platforms != doc.end() && platforms->is_object()) {
        auto found = platforms->find(std::string(platform));
        if (found != platforms->end())
            entry = &*found;
    }
    if (!entry) {
        if (need_package)
            return std::unexpected("the update feed has no package for " + std::string(platform));
        return manifest;
    }
    if (!entry->is_object())
        return std::unexpected("the update feed's entry for " + std::string(platform) +
                               " is not an object");
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
        return std::unexpected("the update feed's entry for " + std::string(platform) +
                               " has no package address");
    manifest.url = url->get<std::string>();
    // A missing signature is kept as empty: the download refuses an unsigned package.
    if (auto sig = entry->find("signature"); sig != entry->end() && sig->is_string())
        manifest.signature = sig->get<std::string>();
    return manifest;
}

// ---- base64 ------------------------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
    if (!init_sodium())
        return std::nullopt;
    // Four characters make at most three bytes, and the extra three cover an incomplete last
    // group. A key line of 56 characters gets 45 bytes of room and fills 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t written = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first character it does not know and still
    // reports success. Comparing that pointer with the end of the text is what refuses trailing
    // junk; no characters are skipped, so a line break fails too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(written);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    init_sodium();
    // The length includes a terminating NUL, which is cut off below: one byte needs five
    // characters here and leaves four.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// ---- minisign ----------------------------------------------------------------------------------

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
    auto lines = text_lines(text);
    std::string_view key_line;
    // Takes either the whole key file, a comment line and the key, or the bare key line alone.
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted))
        key_line = lines[1];
    else if (lines.size() == 1)
        key_line = lines[0];
    else
        return std::unexpected(std::string("the update public key is not a minisign key file"));
    auto raw = base64_decode(key_line);
    // 42 bytes are two for the algorithm, eight for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("the update public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<MinisignPublicKey, std::string> decode_configured_public_key(
    std::string_view base64) {
    if (base64.empty())
        return std::unexpected(std::string(
            "no update public key is configured (KIVO_UPDATE_PUBLIC_KEY), so no update can be "
            "verified or installed"));
    // The setting is base64 of the whole key file, whose key line is base64 again, so the key is
    // decoded twice.
    auto text = base64_decode(base64);
    if (!text)
        return std::unexpected(std::string("the update public key is not base64 text"));
    return parse_minisign_public_key(*text);
}

// Goes from cheap to costly: layout, algorithm and key id are settled before the package is read.
// Success means that both the package's signature and the one over the trusted comment match the
// key.
std::expected<void, std::string> verify_minisign_file(const MinisignPublicKey& key,
                                                      std::string_view signature_text,
                                                      const std::filesystem::path& message) {
    if (!init_sodium())
        return std::unexpected(std::string("the signature library could not start"));
    auto lines = text_lines(signature_text);
    // The four lines are a free comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("the update signature is not a minisign signature"));
    auto sig = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are two for the algorithm, eight for the key id and 64 for the signature; the
    // global signature is a bare 64.
    if (!sig || sig->size() != 74 || !global || global->size() != 64)
        return std::unexpected(std::string("the update signature is not a minisign signature"));
    // The letter case matters: "ED" signs a BLAKE2b hash of the file, "Ed" signs the file's bytes
    // themselves.
    bool prehashed = sig->compare(0, 2, "ED") == 0;
    if (!prehashed && sig->compare(0, 2, "Ed") != 0)
        return std::unexpected(std::string("the update signature uses an unknown algorithm"));
    // Matching ids prove nothing by themselves, as the id is not secret. The test gives a clearer
    // message than a failed signature would.
    if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
        return std::unexpected(std::string("the update was signed with another key"));
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::ifstream in(message, std::ios::binary);
    if (!in)
        return std::unexpected("the update package could not be read: " + message.string());
    // Filled for the "Ed" form alone, which needs the whole package in memory at once. The hashed
    // form holds one chunk at a time.
    std::vector<unsigned char> body;
    crypto_generichash_state hash;
    if (prehashed)
        crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> chunk(1 << 16);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read comes up short and puts the stream in a failed state, but gcount still
        // tells how much arrived: 150000 bytes come as 65536, 65536 and 18928.
        auto got = static_cast<size_t>(in.gcount());
        auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
        if (prehashed)
            crypto_generichash_update(&hash, bytes, got);
        else
            body.insert(body.end(), bytes, bytes + got);
    }
    // Reaching the end also sets the fail state, so bad() is what separates a real read error from
    // a finished file.
    if (in.bad())
        return std::unexpected("the update package could not be read: " + message.string());
    int verified;
    if (prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&hash, digest, sizeof digest);
        verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, body.data(), body.size(), key.key.data());
    }
    if (verified != 0)
        return std::unexpected(std::string("the update package does not match its signature"));

    // The global signature covers the signature and the trusted comment together.
    std::string_view trusted = lines[2].substr(kTrusted.size());
    // Rebuilds the exact signed bytes: the 64 of the signature without algorithm and key id, then
    // the comment's text without its prefix.
    std::string signed_comment(sig->data() + 10, 64);
    signed_comment.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment was altered"));
    return {};
}

// ---- fetching ----------------------------------------------------------------------------------

bool is_allowed_update_url(std::string_view url) {
    if (url.starts_with("https://"))
        return url.size() > 8;
    for (std::string_view loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://[::1]:",
                                      "http://[::1]/", "http://localhost:", "http://localhost/"})
        if (url.starts_with(loopback))
            return true;
    return false;
}

// ---- downloaded packages -----------------------------------------------------------------------

DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : folder_(std::move(other.folder_)), file_(std::move(other.file_)), size_(other.size_) {
    // A moved-from path may still hold its old text, and the destructor deletes whatever is named.
    // Clearing both leaves the new owner as the one that removes the package.
    other.folder_.clear();
    other.file_.clear();
}

// The file goes first because remove deletes a folder only when it is empty; a folder that holds
// anything else stays. Errors are ignored, as a destructor must not throw.
DownloadedPackage::~DownloadedPackage() {
    std::error_code ignored;
    if (!file_.empty())
        std::filesystem::remove(file_, ignored);
    if (!folder_.empty())
        std::filesystem::remove(folder_, ignored);
}

}  // namespace kivo::platform
