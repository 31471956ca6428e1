#include "platform/bridge_message.h"

#include "platform/shell.h"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

TEST(BridgeMessage, LoneSurrogatesBecomeTheReplacementCharacterAndPairsStay) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"("a\ud800b")", R"("a\uFFFDb")"},              // a lone high half
        {R"("\udc00")", R"("\uFFFD")"},                  // a lone low half
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},      // a pair stays as it is
        {R"("\ud83d\ud83d\ude00")", R"("\uFFFD\ud83d\ude00")"},  // a high half before a pair
        {R"("\ud800")", R"("\uFFFD")"},                  // at the very end
        {R"("\\ud800")", R"("\\ud800")"},                // an escaped backslash, then text
        {R"("\u00e9\n\"")", R"("\u00e9\n\"")"},          // other escapes are untouched
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_lone_surrogates(c.in), c.out) << c.in;
}

TEST(BridgeMessage, AMessageWithALoneSurrogateIsReadAndOneThatCannotBeReadIsStillAnswered) {
    constexpr std::string_view token = "t0k3n";
    // As JSON.stringify writes a draft whose notes end in half an emoji.
    auto read = read_bridge_message(
        R"({"id":7,"kind":"invoke","cmd":"keep_capture_draft","args":{"draft":{"notes":"x\ud83d"}},"origin":"kivo://app","token":"t0k3n"})",
        token);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(read));
    const auto& message = std::get<nlohmann::json>(read);
    EXPECT_EQ(message["id"], 7);
    EXPECT_EQ(message["args"]["draft"]["notes"], "x\xEF\xBF\xBD");

    auto unreadable = read_bridge_message(R"({"id":12,"kind":"invoke","args":{"a":1e99999},"token":"t0k3n"})", token);
    ASSERT_TRUE(std::holds_alternative<UnreadableMessage>(unreadable));
    EXPECT_EQ(std::get<UnreadableMessage>(unreadable).id, 12u);

    for (std::string_view other : {
             std::string_view(R"({"id":12,"kind":"invoke","args":{"a":1e99999},"token":"other"})"),
             std::string_view(R"(not json)"), std::string_view(R"({"kind":"invoke"})"),
             std::string_view(R"({"id":-1,"token":"t0k3n"})")})
        EXPECT_TRUE(std::holds_alternative<std::monostate>(read_bridge_message(other, token)))
            << other;
}

// A page's event reaches the other pages as it wrote it: the payload keeps its keys' order at every
// depth, and a message without one carries null.
TEST(BridgeMessage, AnEmittedPayloadKeepsThePagesKeyOrder) {
    struct Case {
        const char* message;
        const char* payload;
    };
    const Case cases[] = {
        {R"({"id":3,"kind":"emit","name":"recorder-sync","payload":{"startedAt":5,"paused":false,"alert":{"title":"t","level":1}},"token":"t0k3n"})",
         R"({"startedAt":5,"paused":false,"alert":{"title":"t","level":1}})"},
        {R"({"payload":[{"z":1,"a":"x\ud800"}],"id":4,"kind":"emit","name":"n","token":"t0k3n"})",
         R"([{"z":1,"a":"x\ufffd"}])"},
        {R"({"id":5,"kind":"emit","name":"call-not-now","token":"t0k3n"})", "null"},
        {R"(not json)", "null"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bridge_text(read_emit_payload(c.message)), c.payload) << c.message;
}

}  // namespace
}  // namespace kivo::platform
