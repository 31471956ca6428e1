/*
 * Pins the exact texts that leave the update status functions: the serialized payload, the clipped
 * notes, the tray item and the failure sentences. Expected values are written out in full, so a
 * change in key order, wording or punctuation fails here.
 */
#include "desktop/updater/update_status.h"

#include <gtest/gtest.h>

namespace kivo::updater {
namespace {

TEST(UpdateStatePayload, KeysInOrderAndVersionOnlyWhereTheStateHasOne) {
    auto idle =
        update_status_payload(UpdateState::idle(), "1.46.0", false, std::nullopt, std::nullopt);
    // Compares the dumped text, so the order of the keys is checked along with their values, as
    // are the nulls and the absent version.
    EXPECT_EQ(
        idle.dump(),
        R"({"state":"idle","current_version":"1.46.0","manual":false,"error":null,"notes":null})");
    auto ready = update_status_payload(UpdateState::ready("1.47.0"), "1.46.0", true,
                                       std::string("oops"), std::string("notes"));
    EXPECT_EQ(ready.dump(),
              R"({"state":"ready","version":"1.47.0","current_version":"1.46.0","manual":true,)"
              R"("error":"oops","notes":"notes"})");
}

TEST(UpdateStatePayload, EqualityComparesVersionsOnlyWhereTheyCount) {
    EXPECT_EQ(UpdateState::available("1.2.0"), UpdateState::available("1.2.0"));
    EXPECT_FALSE(UpdateState::available("1.2.0") == UpdateState::available("1.3.0"));
    // The same version in a different state is still unequal.
    EXPECT_FALSE(UpdateState::available("1.2.0") == UpdateState::downloading("1.2.0"));
    EXPECT_EQ(UpdateState::idle(), UpdateState::idle());
}

TEST(ReleaseNotesClip, ClipsByCharactersAndDropsBlankNotes) {
    EXPECT_EQ(clip_release_notes(""), std::nullopt);
    // The no-break space and the ideographic space count as white space too, so a check for ASCII
    // blanks alone would fail here.
    EXPECT_EQ(clip_release_notes(" \n\t\u00a0\u3000\r\n"), std::nullopt);
    EXPECT_EQ(clip_release_notes("\n\nFixed sync"), "\n\nFixed sync");  // not trimmed

    std::string long_notes;
    // Mixing widths tells a character count from a byte count: the first 4,000 characters take
    // 2,000 × 4 + 2,000 × 2 = 12,000 bytes.
    for (int i = 0; i < 5000; ++i)
        long_notes += (i % 2) ? "\u00e9" : "\U0001F600";  // 2- and 4-byte characters
    auto clipped = clip_release_notes(long_notes);
    ASSERT_TRUE(clipped);
    std::string expected;
    for (int i = 0; i < 4000; ++i)
        expected += (i % 2) ? "\u00e9" : "\U0001F600";
    EXPECT_EQ(*clipped, expected);  // exactly 4,000 characters, no ellipsis

    // A text exactly at the limit comes back whole.
    std::string exact(4000, 'a');
    EXPECT_EQ(clip_release_notes(exact), exact);
    // Blank for its first 4,000 characters but not after: not blank, so the clip is sent.
    EXPECT_EQ(clip_release_notes(std::string(4100, ' ') + "x"), std::string(4000, ' '));
}

TEST(UpdateMenuItem, FollowsTheState) {
    struct Case {
        UpdateState state;
        const char* id;
        const char* label;
        bool enabled;
    };
    // Covers all seven states. The last three share one enabled item, and the two busy ones keep
    // its id but are disabled.
    for (const Case& c : {
             Case{UpdateState::checking(), "check_updates", "Checking for updates\u2026", false},
             Case{UpdateState::available("1.47.0"), "install_update", "Install Kivo 1.47.0\u2026",
                  true},
             Case{UpdateState::downloading("1.47.0"), "check_updates", "Downloading update\u2026",
                  false},
             Case{UpdateState::ready("1.47.0"), "restart_to_update", "Restart to update to 1.47.0",
                  true},
             Case{UpdateState::idle(), "check_updates", "Check for updates", true},
             Case{UpdateState::up_to_date(), "check_updates", "Check for updates", true},
             Case{UpdateState::unsupported(), "check_updates", "Check for updates", true},
         }) {
        auto item = update_menu_item(c.state);
        // Prints the state's name on a failure, because several cases have the same id.
        EXPECT_EQ(item.id, c.id) << state_name(c.state.kind);
        EXPECT_EQ(item.label, c.label);
        EXPECT_EQ(item.enabled, c.enabled);
    }
}

TEST(InstallErrorText, PermissionRefusalsPointToAManualDownload) {
    using Kind = platform::UpdateError::Kind;
    EXPECT_EQ(
        install_error_text({Kind::io, "couldn't replace: Permission denied", true}, "kivo.team"),
        "kivo couldn\u2019t replace its own files to update. Download the new version from "
        "kivo.team, or ask your IT team to install it.");
    // Each of these misses at least one condition for the special sentence: the full disk is an io
    // error without a refusal, the signature error has neither, and the network error carries the
    // flag but is the wrong kind.
    for (const platform::UpdateError& e : {platform::UpdateError{Kind::io, "disk full", false},
                                           platform::UpdateError{Kind::signature, "bad", false},
                                           platform::UpdateError{Kind::network, "down", true}})
        EXPECT_EQ(install_error_text(e, "kivo.team"),
                  "The update didn\u2019t install. Try again in a bit.");
}

}  // namespace
}  // namespace kivo::updater
