// The group records in both JSON forms: what each form may leave out, the types it refuses,
// and the written form.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "sync/group/member_records.hpp"

using namespace ovik;
using nlohmann::json;

namespace {

// The ids and keys used here have fixed lengths, 32 and 64 characters, and consist of hex digits.
const std::string kId(32, 'a');
const std::string kPub(64, 'b');

json parse(const std::string& text) { return core::json_read_strict(text); }

}  // namespace

TEST(MemberRecords, MembersReadFromBothForms) {
    struct Case {
        std::string text;
        bool readable;
    };
    const std::string id = "\"" + kId + "\"";
    const std::string pub = "\"" + kPub + "\"";
    // An array is read by position: device, public, endpoint, name, added_at, then optionally
    // removed and replaced_by, so five elements are enough and eight are too many. An object may
    // leave out endpoint and ignores unknown keys, but a `removed` that is present may not be
    // null. `added_at` must be an integer that fits a signed 64-bit value: -5 reads, while
    // 9223372036854775808 is one past the maximum, and 1.5 and 1e3 are floating-point numbers.
    const Case cases[] = {
        {"[" + id + "," + pub + ",null,\"n\",5]", true},
        {"[" + id + "," + pub + "]", false},                           // stops before the name
        {"[" + id + "," + pub + ",\"n\",5]", false},                   // endpoint is required in an array
        {"[" + id + "," + pub + ",null,\"n\",5,false,null,1]", false},  // one element too many
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":5}", true},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":5,\"removed\":null}", false},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":1.5}", false},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":9223372036854775808}", false},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":1e3}", false},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":\"n\",\"added_at\":-5,\"extra\":[1]}", true},
        {"{\"device\":" + id + ",\"public\":" + pub + ",\"name\":7,\"added_at\":5}", false},
        {"\"member\"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync::member_read(parse(c.text)).has_value(), c.readable) << c.text;

    // The two fields missing from the array take their defaults: not removed, and no replacement.
    const auto m = sync::member_read(parse("[" + id + "," + pub + ",null,\"n\",5]")).value();
    EXPECT_EQ(m, (sync::Member{kId, kPub, std::nullopt, "n", 5, false, std::nullopt}));
}

TEST(MemberRecords, MembersAreWrittenWithEndpointAndOnlyAPresentReplacedBy) {
    sync::Member m{kId, kPub, std::nullopt, "Desk", 1000, false, std::nullopt};
    // Comparing the dumped text fixes the key order as well as the values. An absent endpoint is
    // written as null, while an absent `replaced_by` gets no key at all.
    EXPECT_EQ(sync::member_json(m).dump(),
              "{\"device\":\"" + kId + "\",\"public\":\"" + kPub +
                  "\",\"endpoint\":null,\"name\":\"Desk\",\"added_at\":1000,\"removed\":false}");
    m.replaced_by = "z";
    m.endpoint = "e";
    // Reading back what was written must give an equal member, now with both optional texts set.
    EXPECT_EQ(sync::member_read(sync::member_json(m)), m);
    EXPECT_EQ(sync::member_json(m).back(), "z");
}

TEST(MemberRecords, KeptRotationAndDenialForms) {
    // The six places are why, epoch, kind, body, seq and at. `del` and `about` would follow and
    // are absent here, so they read as empty; with five places `at` is missing and the record is
    // refused.
    const auto six = parse("[\"join\",null,\"join\",{\"a\":1},7,9]");
    const auto kept = sync::kept_read(six).value();
    EXPECT_EQ(kept.del, std::nullopt);
    EXPECT_EQ(kept.about, std::nullopt);
    EXPECT_EQ(kept.body, json({{"a", 1}}));
    EXPECT_FALSE(sync::kept_read(parse("[\"join\",null,\"join\",{},7]")));
    EXPECT_FALSE(sync::kept_read(parse("[\"join\",null,\"join\",{},-7,9]")));  // seq is unsigned
    // In the object form `epoch` may be left out, where the array needs a null to hold its place.
    // A null body is accepted too.
    const auto object = sync::kept_read(parse("{\"why\":\"join\",\"kind\":\"join\",\"body\":null,\"seq\":1,\"at\":2}"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->epoch, std::nullopt);  // sealed under the key in force
    // Unlike a member's `replaced_by`, the empty `del` and `about` are written out as null.
    EXPECT_EQ(sync::kept_json(kept).dump(),
              "{\"why\":\"join\",\"epoch\":null,\"kind\":\"join\",\"body\":{\"a\":1},\"seq\":7,\"at\":9,\"del\":null,"
              "\"about\":null}");
    EXPECT_EQ(sync::kept_read(sync::kept_json(kept)), kept);

    // The array's places are old, removed and acked; the written form is an object whichever form
    // was read.
    const auto rotation = sync::rotation_read(parse("[\"" + kPub + "\",[\"x\"],[\"y\"]]")).value();
    EXPECT_EQ(rotation, (sync::Rotation{kPub, {"x"}, {"y"}}));
    EXPECT_FALSE(sync::rotation_read(parse("{\"old\":\"k\",\"removed\":[1],\"acked\":[]}")));
    EXPECT_EQ(sync::rotation_json(rotation).dump(), "{\"old\":\"" + kPub + "\",\"removed\":[\"x\"],\"acked\":[\"y\"]}");

    EXPECT_EQ(sync::denial_read(parse("{\"by\":\"Desk\",\"from\":\"f\",\"at\":3}")), (sync::Denial{"Desk", "f", 3}));
    EXPECT_FALSE(sync::denial_read(parse("{\"from\":\"f\",\"at\":3}")));  // without `by`: unreadable
}
