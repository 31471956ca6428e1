/*
 * Checks that a pair of ids is accepted only as two ULID texts and that the accepted pair becomes
 * folder names unchanged, since a loose check would let an id lead out of the data folder.
 */
#include "desktop/shell/owner_ids.h"

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

constexpr const char* kTenant = "01HZY3M8Q4V6W7X8Y9Z0ABCDEF";
// The highest ULID: 26 digits of 5 bits make 130, two more than its 128, so the first digit stops
// at 7.
constexpr const char* kMember = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";

TEST(OwnerIds, OnlyUlidTextsNameFolders) {
    struct Case {
        std::string tenant;
        std::string member;
        bool accepted;
    };
    // Beside wrong lengths, the rejected texts hold the letters I, L, O and U, which the ULID
    // alphabet leaves out, path characters and a trailing space. The last two rows put the fault
    // in the member, so both ids must be checked.
    const Case cases[] = {
        {kTenant, kMember, true},
        {"01hzy3m8q4v6w7x8y9z0abcdef", kMember, true},           // lower case is kept as it is
        {"8" + std::string(kTenant).substr(1), kMember, false},  // first digit above 7
        {std::string(kTenant).substr(0, 25), kMember, false},
        {std::string(kTenant) + "0", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCDEU", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCDEu", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCDEI", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCDEL", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCDEO", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCD/.", kMember, false},
        {"01HZY3M8Q4V6W7X8Y9Z0ABCD\xc3\xa9", kMember, false},  // 26 bytes, one of them non-ASCII
        {"", kMember, false},
        {kTenant, "../../../../../../../../etc", false},
        {kTenant, "7ZZZZZZZZZZZZZZZZZZZZZZZZ ", false},
    };
    for (const Case& c : cases) {
        auto ids = parse_owner_ids(c.tenant, c.member);
        EXPECT_EQ(ids.has_value(), c.accepted) << c.tenant << " / " << c.member;
        if (ids) {
            // Accepted ids come back byte for byte, without a change of case.
            EXPECT_EQ(ids->tenant_id, c.tenant);
            EXPECT_EQ(ids->member_id, c.member);
        }
    }
}

TEST(OwnerIds, FolderPathsAreJoinsUnderTheDataFolder) {
    auto ids = parse_owner_ids(kTenant, kMember);
    ASSERT_TRUE(ids.has_value());
    std::filesystem::path data = "/data/team.kivo.desktop";
    EXPECT_EQ(work_notes_dir(*ids, data), data / "work-notes" / kTenant / kMember);
    EXPECT_EQ(story_seeds_dir(*ids, data), data / "story-seeds" / kTenant / kMember);
}

}  // namespace
}  // namespace kivo::shell
