/*
 * Exercises the update service from comparing version numbers to restarting the program. The early
 * tests call the pure functions on literal input; the later ones work on temporary folders, keys
 * and signatures made for the test, and a local server that answers with prepared routes. Fetches
 * run against a fake clock that the test advances, so limits of 30 or 60 seconds are reached
 * without waiting that long. The Service fixture joins the parts: a feed is served over https,
 * then check, download, verify and install run in that order on a small program folder. Refusals
 * are checked twice where it matters, by the error reported and by the files left on disk.
 */
#include "platform/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/fake/fake_clock.h"
#include "platform/linux/self_update_test_server.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MinisignKeys;
using testing::Route;
using testing::TempFolder;
using testing::TestUpdateServer;
using testing::ZipEntry;

TEST(SelfUpdateVersions, ComparesBySemanticVersioning) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // A false row means either "not newer" or "not a version", since is_newer_version gives one
    // answer for both. 1.10.0 beats 1.9.0 because 10 > 9 as numbers, though "1" sorts before "9"
    // as text. The row with twenty nines is well formed but exceeds 18446744073709551615, the
    // largest value a 64-bit part of Version can hold, so it is refused instead of wrapping round.
    for (const Case& c : {
             Case{"1.47.0", "1.46.0", true},
             Case{"1.46.1", "1.46.0", true},
             Case{"2.0.0", "1.99.99", true},
             Case{"1.46.0", "1.46.0", false},
             Case{"1.45.9", "1.46.0", false},
             Case{"1.10.0", "1.9.0", true},  // numeric, not text, order
             Case{"v1.47.0", "1.46.0", true},
             Case{"1.47.0+build.9", "1.47.0", false},  // build metadata does not count
             Case{"1.47.0-beta.1", "1.46.0", true},
             Case{"1.47.0-beta.1", "1.47.0", false},  // a pre-release ranks below its release
             Case{"1.47.0", "1.47.0-beta.1", true},
             Case{"1.47.0-beta.11", "1.47.0-beta.2", true},
             Case{"1.47.0-beta", "1.47.0-alpha", true},
             Case{"1.47.0-alpha.1", "1.47.0-alpha", true},
             Case{"1.47.0-1", "1.47.0-alpha", false},  // numeric identifiers rank lower
             Case{"1.47", "1.46.0", false},            // not a version
             Case{"1.47.0.1", "1.46.0", false},
             Case{"01.47.0", "1.46.0", false},
             Case{"1.47.x", "1.46.0", false},
             Case{"", "1.46.0", false},
             Case{"1.47.0-", "1.46.0", false},
             Case{"99999999999999999999.0.0", "1.46.0", false},
         }) {
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
    }
}

TEST(SelfUpdateManifest, ReadsTheFieldsForThisPlatform) {
    // Two platforms are listed so that the address and signature checked below prove the entry was
    // picked by key, not by position or by being the only one.
    auto manifest = parse_release_manifest(
        R"({"version":"1.47.0","notes":"Faster sync","pub_date":"2026-12-01T10:00:00Z",
            "platforms":{"linux-x86_64":{"url":"https://kivo.team/p.zip","signature":"c2ln"},
                         "windows-x86_64":{"url":"https://kivo.team/p.exe","signature":"x"}}})",
        "linux-x86_64");
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value. The same pattern recurs throughout these tests.
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, "1.47.0");
    EXPECT_EQ(manifest->notes, "Faster sync");
    // pub_date is optional, and an empty optional never equals a string, so this also checks that
    // the date was present.
    EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(manifest->url, "https://kivo.team/p.zip");
    EXPECT_EQ(manifest->signature, "c2ln");
}

TEST(SelfUpdateManifest, RefusesWhatItCannotUse) {
    struct Case {
        const char* json;
        bool need_package;
        const char* error;  // nullptr: accepted
    };
    // The bare 1.47.0 manifest appears twice: with need_package it is an error that no package is
    // listed, without it the same text is accepted. That second form lets a feed with nothing
    // newer leave this platform out.
    for (const Case& c : {
             Case{"[]", true, "not a JSON object"},
             Case{"{", true, "not a JSON object"},
             Case{R"({"notes":"x"})", true, "has no version"},
             Case{R"({"version":147})", true, "has no version"},
             Case{R"({"version":"latest"})", true, "is not a version number"},
             Case{R"({"version":"1.47.0"})", true, "no package for linux-x86_64"},
             Case{R"({"version":"1.47.0"})", false, nullptr},
             Case{R"({"version":"1.47.0","platforms":{"linux-x86_64":{}}})", true,
                  "has no package address"},
             Case{R"({"version":"1.47.0","platforms":{"linux-x86_64":"x"}})", true,
                  "is not an object"},
             // An entry without a signature is read; the download refuses it.
             Case{R"({"version":"1.47.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
                  true, nullptr},
         }) {
        auto manifest = parse_release_manifest(c.json, "linux-x86_64", c.need_package);
        if (c.error) {
            ASSERT_FALSE(manifest) << c.json;
            // Only a fragment is matched, so the wording around it may change, but each fragment
            // must still tell its failure from the others.
            EXPECT_NE(manifest.error().find(c.error), std::string::npos) << manifest.error();
        } else {
            EXPECT_TRUE(manifest) << c.json;
        }
    }
}

TEST(SelfUpdateUrls, OnlyHttpsOrLoopbackHttp) {
    EXPECT_TRUE(is_allowed_update_url("https://kivo.team/download/windows/latest.json"));
    EXPECT_TRUE(is_allowed_update_url("http://127.0.0.1:8080/latest.json"));
    EXPECT_TRUE(is_allowed_update_url("http://localhost:9/x"));
    EXPECT_FALSE(is_allowed_update_url("http://kivo.team/latest.json"));
    // The host merely begins with the loopback address. A check on the start of the text would let
    // it through, so the host has to be compared as a whole.
    EXPECT_FALSE(is_allowed_update_url("http://127.0.0.1.evil.example/x"));
    EXPECT_FALSE(is_allowed_update_url("file:///etc/passwd"));
    EXPECT_FALSE(is_allowed_update_url("ftp://kivo.team/x"));
}

// Gives each test two independent key pairs and a package of 100,013 bytes. The pairs share one
// folder and are kept apart by the names "release" and "other"; tests sign with one and verify
// with either to tell a wrong key from a damaged file.
class Minisign : public ::testing::Test {
  protected:
    void SetUp() override {
        keys_ = testing::make_minisign_keys(dir_.path(), "release");
        other_ = testing::make_minisign_keys(dir_.path(), "other");
        package_ = dir_.path() / "package.zip";
        testing::write_file(package_, std::string(100'000, 'k') + "release bytes");
    }
    // Goes through the configured base64 form instead of the key file's text, so each verification
    // also covers decode_configured_public_key. EXPECT is used because gtest's ASSERT macros
    // return nothing and cannot stand in a function with a result.
    MinisignPublicKey key(const MinisignKeys& keys) {
        auto decoded = decode_configured_public_key(keys.configured());
        EXPECT_TRUE(decoded) << decoded.error();
        return *decoded;
    }

    TempFolder dir_;
    MinisignKeys keys_, other_;
    fs::path package_;
};

TEST_F(Minisign, ConfiguredKeyIsTheBase64OfTheKeyFile) {
    // 152 base64 characters are 38 groups of four, which carry 112 to 114 bytes: the whole key
    // file, comment line included, and not just its key line.
    EXPECT_EQ(keys_.configured().size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key(keys_.public_file_text));
    EXPECT_FALSE(decode_configured_public_key("not base64!"));
    // The outer base64 and the two-line layout are fine here, but "AAAA" decodes to three bytes,
    // too few for an 8-byte key id and a 32-byte key. The line above fails earlier, on characters
    // outside the alphabet.
    EXPECT_FALSE(decode_configured_public_key(base64_encode("untrusted comment: x\nAAAA\n")));
}

TEST_F(Minisign, AcceptsBothSignatureFormsMadeByTheTool) {
    // The flag picks the signature form: false signs the BLAKE2b-512 hash of the package, true
    // signs its bytes directly. Both have to verify through the same call.
    for (bool legacy : {false, true}) {
        auto signature = testing::minisign_sign(keys_, package_, legacy);
        auto verified = verify_minisign_file(key(keys_), signature, package_);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
    }
}

TEST_F(Minisign, RefusesTamperedOrForeignSignatures) {
    for (bool legacy : {false, true}) {
        auto signature = testing::minisign_sign(keys_, package_, legacy);

        // A flipped byte in the package.
        fs::path flipped = dir_.path() / "flipped.zip";
        std::string bytes = testing::read_file(package_);
        // Offset 5000 lies inside the run of 'k', and one bit turns it into 'j'. The length stays
        // the same, so only the signature can reveal the change.
        bytes[5000] ^= 0x01;
        testing::write_file(flipped, bytes);
        auto result = verify_minisign_file(key(keys_), signature, flipped);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the update package does not match its signature");

        // Another key: its key id differs.
        result = verify_minisign_file(key(other_), signature, package_);
        ASSERT_FALSE(result);
        // The package is intact here and its signature would not match this key either; the
        // message shows that the key id is compared first and gives the more useful answer.
        EXPECT_EQ(result.error(), "the update was signed with another key");

        // A changed trusted comment.
        std::string altered = signature;
        // The search includes the comment's own words because "trusted comment:" alone is also
        // found inside "untrusted comment:" on the first line.
        auto at = altered.find("trusted comment: kivo test release");
        ASSERT_NE(at, std::string::npos);
        // 34 is the length of the searched text, 17 for the label with its space and 17 for the
        // words. The replacement is equally long and changes the last letter only, so the package
        // signature still holds and the global signature alone must fail.
        altered.replace(at, 34, "trusted comment: kivo test releasf");
        result = verify_minisign_file(key(keys_), altered, package_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "the update signature's trusted comment was altered");

        // Not a signature at all.
        result = verify_minisign_file(key(keys_), "untrusted comment: x\n", package_);
        EXPECT_FALSE(result);
    }
}

TEST_F(Minisign, RefusesAForeignSignatureThatClaimsOurKeyId) {
    // Same key id, other key's signature bytes: the Ed25519 check, not the id, must catch it.
    auto foreign = testing::minisign_sign(other_, package_, false);
    auto ours = testing::minisign_sign(keys_, package_, false);
    // The second line of a signature file is 100 characters long: 2 bytes of algorithm, 8 of key
    // id and 64 of signature make 74 bytes, and base64 turns those into 25 groups of four.
    auto raw = base64_decode(foreign.substr(foreign.find('\n') + 1, 100));
    auto our_raw = base64_decode(ours.substr(ours.find('\n') + 1, 100));
    ASSERT_TRUE(raw && our_raw);
    // Skips the 2 algorithm bytes and overwrites the 8 bytes of key id, leaving the other key's 64
    // signature bytes as they were.
    std::copy_n(our_raw->begin() + 2, 8, raw->begin() + 2);
    // Joins the patched line to the genuine trusted comment and global signature. The newline in
    // the search keeps it from matching inside "untrusted comment:", and the + 1 then drops that
    // newline, as one has already been added.
    std::string forged = "untrusted comment: x\n" + base64_encode(*raw) + "\n" +
                         ours.substr(ours.find("\ntrusted comment:") + 1);
    auto result = verify_minisign_file(key(keys_), forged, package_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the update package does not match its signature");
}

// ---- fetching ----------------------------------------------------------------------------------

FetchOptions options_with(FakeClock& clock, FetchLimits limits = {}) {
    FetchOptions options;
    // Only the address is stored, so the clock must outlive the fetch, including one still running
    // on another thread.
    options.clock = &clock;
    options.limits = limits;
    return options;
}

// Waits (briefly, in real time) until the server holds a stalled connection.
void wait_for_stall(const TestUpdateServer& server) {
    // Sleeps in real time because the server's progress does not depend on the fake clock; 500
    // rounds of 10 ms give up after about 5 seconds. Tests call this before advancing the clock,
    // since a jump made before the connection is up could hit the 15-second connect limit instead
    // of the one under test.
    for (int i = 0; i < 500 && !server.stalling(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.stalling());
}

TEST(SelfUpdateFetch, ReadsABodyAndReportsBadStatuses) {
    TestUpdateServer server;
    server.set_route("/latest.json", Route::ok(R"({"version":"1.47.0"})"));
    server.set_route("/gone", Route::answer(500, "oops"));
    // The redirect leads back to the same loopback server, so the target is itself an allowed
    // address and the fetch is expected to follow it.
    server.set_route("/moved", Route::redirect(server.url("/latest.json")));
    FakeClock clock;
    auto body = fetch_text(server.url("/latest.json"), options_with(clock));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, R"({"version":"1.47.0"})");
    body = fetch_text(server.url("/moved"), options_with(clock));
    ASSERT_TRUE(body) << body.error().message;

    // One path answers 500 and the other has no route. Both must come back as errors with the
    // status reported, not as a body holding the server's error page.
    for (const char* path : {"/gone", "/missing"}) {
        body = fetch_text(server.url(path), options_with(clock));
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, UpdateError::Kind::network);
        EXPECT_NE(body.error().message.find("answered"), std::string::npos) << body.error().message;
    }
    // Plain http to a host other than loopback; the message must blame the address, not a failed
    // connection.
    body = fetch_text("http://kivo.team/latest.json", options_with(clock));
    ASSERT_FALSE(body);
    EXPECT_NE(body.error().message.find("not an https address"), std::string::npos);
}

TEST(SelfUpdateFetch, OversizedBodiesStopAtTheCap) {
    TestUpdateServer server;
    server.set_route("/big", Route::ok(std::string(5000, 'x')));
    // The body runs past its announced length of 100: the cap is counted on what arrives.
    server.set_route("/lying", Route::announcing(std::string(300, 'x'), 100));
    FakeClock clock;
    FetchLimits limits;
    // The 5000-byte body is five times this cap. The same limit is tried on both fetch functions,
    // because writing to a file has the extra duty of removing what was already written.
    limits.max_bytes = 1000;
    TempFolder dir;
    auto body = fetch_text(server.url("/big"), options_with(clock, limits));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, UpdateError::Kind::too_large);
    EXPECT_EQ(body.error().message, "the download is larger than its limit of 1000 bytes");

    auto saved = fetch_to_file(server.url("/big"), dir.path() / "p", options_with(clock, limits));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, UpdateError::Kind::too_large);
    EXPECT_FALSE(fs::exists(dir.path() / "p"));  // nothing half-written is left

    // The server sends 300 bytes but announces 100. With a cap of 200 the fetch still succeeds and
    // returns 100 bytes: what follows the announced length is not part of the body and does not
    // push it over the cap.
    limits.max_bytes = 200;
    body = fetch_text(server.url("/lying"), options_with(clock, limits));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), 100u);
}

TEST(SelfUpdateFetch, AStalledServerEndsAtTheIdleLimit) {
    TestUpdateServer server;
    server.set_route("/stall", Route::stall(std::string(1000, 'x'), 0));
    FakeClock clock;
    FetchLimits limits;
    // Half the default overall limit of 60 seconds, so the idle limit is the one that ends this
    // transfer.
    limits.idle_timeout = 30s;
    // The fetch blocks until it finishes, so it runs on its own thread while this one moves the
    // clock.
    auto pending = std::async(std::launch::async, [&] {
        return fetch_text(server.url("/stall"), options_with(clock, limits));
    });
    wait_for_stall(server);
    // Stops one second short of the limit: the fetch must still be running after 300 ms of real
    // time. The next advance makes exactly 30 seconds, which must be enough to end it, so the
    // limit itself already counts as expired.
    clock.advance(29s);
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto body = pending.get();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "the update server sent nothing for 30 s");
}

TEST(SelfUpdateFetch, ASlowTransferEndsAtTheOverallLimit) {
    TestUpdateServer server;
    server.set_route("/stall", Route::stall(std::string(1000, 'x'), 0));
    FakeClock clock;
    FetchLimits limits;
    // Raised far beyond the 60-second jump below, so that only the overall limit can end the
    // transfer.
    limits.idle_timeout = 1h;
    limits.overall_timeout = 60s;
    TempFolder dir;
    auto pending = std::async(std::launch::async, [&] {
        return fetch_to_file(server.url("/stall"), dir.path() / "p", options_with(clock, limits));
    });
    wait_for_stall(server);
    clock.advance(60s);
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto saved = pending.get();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "the transfer took longer than 60 s");
    EXPECT_FALSE(fs::exists(dir.path() / "p"));
}

TEST(SelfUpdateFetch, HttpsTrustsOnlyTheGivenCertificate) {
    TempFolder dir;
    auto cert = testing::make_test_certificate(dir.path());
    TestUpdateServer server(cert.cert, cert.key);
    server.set_route("/latest.json", Route::ok("{}"));
    server.set_route("/downgrade", Route::redirect("http://127.0.0.1:1/latest.json"));
    FakeClock clock;
    auto options = options_with(clock);
    // No ca_file is set yet, so the system's store decides, and it does not know a certificate
    // made a moment ago. The failure counts as a network error; Kind::signature is for packages.
    auto untrusted = fetch_text(server.url("/latest.json"), options);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, UpdateError::Kind::network);

    // The only change between the two fetches, which ties the success to this certificate.
    options.ca_file = cert.cert;
    auto body = fetch_text(server.url("/latest.json"), options);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "{}");
    // A redirect from https to plain http is not followed.
    EXPECT_FALSE(fetch_text(server.url("/downgrade"), options));
}

// ---- installing --------------------------------------------------------------------------------

class Install : public ::testing::Test {
  protected:
    // Lays out an installed 1.46.0 release. The folder holds a library that the new package lacks,
    // to show whether old files survive, and its mode 0750 is unusual enough to show whether the
    // swap preserves it.
    void SetUp() override {
        app_ = dir_.path() / "kivo-desktop";
        fs::create_directories(app_ / "lib");
        testing::write_file(app_ / "kivo-desktop", "old program");
        testing::write_file(app_ / "lib" / "old.so", "old library");
        testing::write_file(app_ / std::string(kReleaseMarker), "1.46.0\n");
        ::chmod(app_.c_str(), 0750);
        // Only names the package; each test writes its own contents there before installing.
        package_ = dir_.path() / "package.zip";
    }
    // Everything in the test folder besides the program folder and the package.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        // The package is unpacked beside the program folder, which is this directory, so an
        // abandoned unpack folder or an old copy not yet removed would be listed here.
        for (const auto& entry : fs::directory_iterator(dir_.path()))
            if (entry.path() != app_ && entry.path() != package_)
                names.push_back(entry.path().filename().string());
        return names;
    }
    // Builds the entries of a valid 1.47.0 package and appends any extra ones at the end, so a bad
    // entry follows good ones. The octal modes include the file type: 0100755 is a regular file
    // with 0755, 040755 a directory. Entries without a mode take ZipEntry's default.
    std::vector<ZipEntry> release(std::vector<ZipEntry> extra = {}) {
        std::vector<ZipEntry> entries{{std::string(kReleaseMarker), "1.47.0\n"},
                                      {"kivo-desktop", "new program", 0100755},
                                      {"kivo-desktop-mcp", "new companion", 0100755},
                                      {"share/", "", 040755},
                                      {"share/notes.md", "notes"}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    }

    TempFolder dir_;
    fs::path app_, package_;
};

TEST_F(Install, SwapsTheWholeFolder) {
    testing::write_zip(package_, release());
    auto installed = install_package(package_, app_);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "new program");
    EXPECT_EQ(testing::read_file(app_ / "share" / "notes.md"), "notes");
    // The package has no lib folder, so this file disappears only if the folder is replaced as a
    // whole instead of being written over.
    EXPECT_FALSE(fs::exists(app_ / "lib" / "old.so"));
    struct stat st {};
    ASSERT_EQ(::stat((app_ / "kivo-desktop").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. The program must remain
    // executable for the restart, while notes.md, packed without an explicit mode, ends up as
    // 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((app_ / "share" / "notes.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(app_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);  // the folder keeps its own permissions
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Install, RefusesBadPackagesAndLeavesTheFolderAlone) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // The first four are complete releases spoiled by one entry, so that entry has to be the
    // reason for the refusal; the last lacks the release marker. Mode 0120777 marks a symbolic
    // link, whose contents are the path it points to.
    std::vector<Case> cases{
        {"escaping name", release({{"../evil", "x"}})},
        {"absolute name", release({{"/tmp/evil", "x"}})},
        {"dot component", release({{"share/./x", "x"}})},
        {"link", release({{"share/link", "/etc/passwd", 0120777}})},
        {"no marker", {{"kivo-desktop", "new program", 0100755}}},
    };
    for (const auto& c : cases) {
        testing::write_zip(package_, c.entries);
        auto installed = install_package(package_, app_);
        ASSERT_FALSE(installed) << c.what;
        // The package is at fault here, not access to the folder. Callers can tell the two apart
        // by this flag, which is set when the program folder itself lacks the marker.
        EXPECT_FALSE(installed.error().permission_denied) << c.what;
        EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "old program") << c.what;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
    testing::write_file(package_, "not a zip");
    EXPECT_FALSE(install_package(package_, app_));
    EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "old program");
}

TEST_F(Install, AFolderNotInstalledFromAReleaseIsNotReplaced) {
    // The package is a valid one, so the missing marker in the program folder is the only thing
    // left to refuse. The marker separates a release folder from one that an update must not
    // replace, such as a developer's build.
    fs::remove(app_ / std::string(kReleaseMarker));
    testing::write_zip(package_, release());
    auto installed = install_package(package_, app_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().permission_denied);
    EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "old program");
}

TEST(SelfUpdateInstall, FindsItsOwnFolder) {
    auto dir = installed_app_dir();
    ASSERT_TRUE(dir);
    auto program = installed_program_path();
    ASSERT_TRUE(program);
    EXPECT_EQ(program->parent_path(), *dir);
    // Ties the test to the name of its own executable: renaming the build target means changing
    // this too.
    EXPECT_EQ(program->filename(), "self_update_test");
}

TEST(SelfUpdateRestart, ExecReplacesTheProcess) {
    TempFolder dir;
    fs::path marker = dir.path() / "ran";
    // exec_program replaces the calling process when it succeeds, so it runs in a child; otherwise
    // the test runner itself would be gone.
    pid_t child = ::fork();
    // With sh -c, the first argument after the command becomes $0, which passes the path without
    // quoting it into the script. Exit code 42 is reached only if exec_program returns, meaning it
    // failed, and _exit leaves without running the cleanup inherited from the parent.
    if (child == 0) {
        (void)exec_program("/bin/sh", {"sh", "-c", "echo restarted > \"$0\"", marker.string()});
        ::_exit(42);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(testing::read_file(marker), "restarted\n");

    // Can run without a fork, because a failed start returns to the caller with an error.
    auto failed = exec_program("/nonexistent/kivo-desktop", {"kivo-desktop"});
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("couldn't start"), std::string::npos);
}

// ---- the service end to end --------------------------------------------------------------------

class Service : public ::testing::Test {
  protected:
    // Prepares an https server, a signing key, a program folder at 1.46.0 and a package at 1.47.0,
    // all within one temporary folder. The feed is left out, because each test serves its own.
    void SetUp() override {
        cert_ = testing::make_test_certificate(dir_.path());
        server_ = std::make_unique<TestUpdateServer>(cert_.cert, cert_.key);
        keys_ = testing::make_minisign_keys(dir_.path(), "release");
        app_ = dir_.path() / "app";
        fs::create_directories(app_);
        testing::write_file(app_ / "kivo-desktop", "old program");
        testing::write_file(app_ / std::string(kReleaseMarker), "1.46.0\n");
        testing::write_zip(dir_.path() / "package.zip", {{std::string(kReleaseMarker), "1.47.0\n"},
                                                         {"kivo-desktop", "new program", 0100755}});
        // Serves the bytes as read now. A test can later serve altered bytes on this route while
        // the file on disk, which signature() signs, stays intact.
        server_->set_route("/p.zip", Route::ok(testing::read_file(dir_.path() / "package.zip")));
    }
    // Publishes a feed with one package under this machine's own platform key, the same default
    // SelfUpdateConfig uses, so the tests do not depend on the processor. The signature is passed
    // on unchecked, which lets tests publish an empty or broken one.
    void serve_feed(const std::string& version, const std::string& signature) {
        nlohmann::json feed{{"version", version},
                            {"notes", "What changed"},
                            {"platforms",
                             {{release_platform_key(),
                               {{"url", server_->url("/p.zip")}, {"signature", signature}}}}}};
        server_->set_route("/download/windows/latest.json", Route::ok(feed.dump()));
    }
    std::unique_ptr<SelfUpdater> updater() {
        SelfUpdateConfig config;
        config.endpoints = {server_->url("/download/windows/latest.json")};
        config.public_key = keys_.configured();
        config.current_version = "1.46.0";
        config.app_dir = app_;
        config.ca_file = cert_.cert;
        // Downloads get their private folder in here, where UnverifiablePackagesAreNeverKept looks
        // for leftovers by name.
        config.temp_root = dir_.path();
        config.clock = &clock_;
        auto made = make_self_updater(config);
        EXPECT_TRUE(made) << made.error().message;
        // The result holds a unique_ptr, which cannot be copied, so it is moved out.
        return std::move(*made);
    }
    // The feed carries the whole signature file encoded once more in base64, although its
    // signature lines are base64 already; hence the encoding of the complete text.
    std::string signature(bool legacy) {
        return base64_encode(testing::minisign_sign(keys_, dir_.path() / "package.zip", legacy));
    }

    // Declared first and therefore destroyed last, after the server that was started with files
    // from it.
    TempFolder dir_;
    testing::TestCertificate cert_;
    std::unique_ptr<TestUpdateServer> server_;
    MinisignKeys keys_;
    fs::path app_;
    FakeClock clock_;
};

TEST_F(Service, ChecksDownloadsVerifiesAndInstalls) {
    for (bool legacy : {false, true}) {
        // Puts the old program back for the second round; without it the first round's install
        // would satisfy the final check by itself. The configured version stays 1.46.0, so the
        // feed still offers an update.
        testing::write_file(app_ / "kivo-desktop", "old program");
        serve_feed("1.47.0", signature(legacy));
        auto service = updater();
        auto found = service->check();
        ASSERT_TRUE(found) << found.error().message;
        // Two layers: the line above asks whether the check worked, this one whether it found an
        // update. Hence the double dereference in the calls below.
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->version, "1.47.0");
        EXPECT_EQ((*found)->notes, "What changed");
        auto package = service->download(**found);
        ASSERT_TRUE(package) << package.error().message;
        ASSERT_TRUE(service->verify(**found, **package));
        auto installed = service->install(**found, **package);
        ASSERT_TRUE(installed) << installed.error().message;
        EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "new program");
        // Copies the path, because path() returns a reference into the package object that the
        // next line destroys.
        auto kept = (*package)->path();
        package->reset();
        EXPECT_FALSE(fs::exists(kept));  // the download is removed with its object
    }
}

TEST_F(Service, NothingNewerIsNoUpdate) {
    for (const char* version : {"1.46.0", "1.45.0"}) {
        // These feeds list no platforms at all. The check must still succeed, because a version
        // that is equal or older needs no package.
        server_->set_route("/download/windows/latest.json",
                           Route::ok(std::string(R"({"version":")") + version + "\"}"));
        auto found = updater()->check();
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_FALSE(*found);
    }
}

TEST_F(Service, UnverifiablePackagesAreNeverKept) {
    auto other = testing::make_minisign_keys(dir_.path(), "other");
    std::string good = signature(false);
    // Reads the signature file that signature(false) has just produced beside the package, so the
    // two lines must stay in this order.
    std::string text = testing::read_file(dir_.path() / "package.zip.minisig");
    std::string tampered_comment = text;
    // Replaces four letters with their capitals, which leaves the package signature valid and
    // breaks only the global signature over the trusted comment.
    tampered_comment.replace(tampered_comment.find("kivo test release"), 4, "KIVO");
    struct Case {
        const char* what;
        std::string signature;
    };
    // The served package is intact in all four cases and only the signature differs. check() must
    // still report the update, since the signature is not judged until download().
    for (const Case& c : {
             Case{"unsigned", ""},
             Case{"wrong key",
                  base64_encode(testing::minisign_sign(other, dir_.path() / "package.zip", false))},
             Case{"tampered trusted comment", base64_encode(tampered_comment)},
             Case{"garbage", "%%%"},
         }) {
        serve_feed("1.47.0", c.signature);
        auto service = updater();
        auto found = service->check();
        ASSERT_TRUE(found && *found) << c.what;
        auto package = service->download(**found);
        ASSERT_FALSE(package) << c.what;
        EXPECT_EQ(package.error().kind, UpdateError::Kind::signature) << c.what;
    }
    // A flipped byte in the served package.
    serve_feed("1.47.0", good);
    std::string bytes = testing::read_file(dir_.path() / "package.zip");
    // Changes one bit in the middle and keeps the size, so the good signature served above no
    // longer fits the bytes.
    bytes[bytes.size() / 2] ^= 0x20;
    server_->set_route("/p.zip", Route::ok(bytes));
    auto service = updater();
    auto found = service->check();
    ASSERT_TRUE(found && *found);
    auto package = service->download(**found);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().message, "the update package does not match its signature");
    // Nothing is left in the download area and the program is untouched.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("kivo-update-"));
    EXPECT_EQ(testing::read_file(app_ / "kivo-desktop"), "old program");
}

TEST(SelfUpdateService, RefusesAnUnusableConfiguration) {
    SelfUpdateConfig config;
    config.endpoints = {"https://kivo.team/download/windows/latest.json"};
    config.current_version = "1.46.0";
    // Valid base64, but only three bytes long, too short to be a key file. The feed address is an
    // allowed https one, and the bad key must be reported when the service is made instead of at
    // the first download.
    config.public_key = "AAAA";
    EXPECT_FALSE(make_self_updater(config));
}

}  // namespace
}  // namespace kivo::platform
