/*
 * Checks how the multiplayer records are read from and written to JSON. The reading tests push
 * small texts through ipc::ArgDecoder, as objects with named keys or as arrays in field order, and
 * see which are taken. The writing test compares the dumped text exactly, so a change in field
 * order or a dropped empty field shows up.
 */
#include <gtest/gtest.h>

#include "multiplayer/host/records.hpp"
#include "remote/remote_vode.hpp"

namespace ovik::multiplayer {
namespace {

// Turns an exception from decoding into false. A failure in Json::parse counts as well, so a row
// expected to be false must be well-formed JSON to say anything about the reader.
template <class T>
bool reads(const char* text) {
    try {
        ipc::ArgDecoder<T>::decode(Json::parse(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(MpRecords, ReadersTable) {
    // The unknown key "x" is ignored in the object form, while the array form of Invite below
    // refuses a surplus element.
    EXPECT_TRUE(reads<Guest>(R"({"id":"g","token_hash":"h","persona":{"name":"A"},"x":1})"));
    EXPECT_TRUE(reads<Guest>(R"(["g","h",["A"]])"));
    EXPECT_FALSE(reads<Guest>(R"({"id":"g","token_hash":"h"})"));
    EXPECT_FALSE(reads<Guest>(R"(["g","h"])"));
    EXPECT_TRUE(reads<Invite>(R"({"id":"i","hash":"h","expires":5})"));
    EXPECT_TRUE(reads<Invite>(R"(["i","h",5])"));
    EXPECT_FALSE(reads<Invite>(R"({"id":"i","hash":"h"})"));
    EXPECT_FALSE(reads<Invite>(R"(["i","h",5,6])"));
    EXPECT_TRUE(reads<Persona>(R"(["A"])"));
    // A null is not the same as a missing key: leaving appearance out is fine, as the row above
    // does, but giving it as null is refused.
    EXPECT_FALSE(reads<Persona>(R"({"name":"A","appearance":null})"));
    EXPECT_FALSE(reads<Persona>(R"(["A","","",[],"",6])"));
    EXPECT_TRUE(reads<Table>(R"({"players":[],"order":[]})"));
    EXPECT_TRUE(reads<Table>(R"([[["host","H"]],["host"],null,5])"));
    EXPECT_FALSE(reads<Table>(R"({"players":[]})"));
    EXPECT_FALSE(reads<Table>(R"({"players":[],"order":[],"deadline":1.5})"));
    EXPECT_FALSE(reads<Table>(R"({"players":[],"order":[],"deadline":-1})"));
    // The sheet row ["x"] has one element and fails the whole Table, so an error deep inside is
    // not skipped.
    EXPECT_FALSE(reads<Table>(R"({"players":[{"id":"a","name":"b","sheet":[["x"]]}],"order":[]})"));
    EXPECT_TRUE(reads<TextRules>(R"([10])"));
    EXPECT_FALSE(reads<TextRules>(R"({"per_hour":-1})"));
    EXPECT_TRUE(reads<TalkMsg>(R"(["p","n","t"])") == false);  // seq comes first in the array form
    EXPECT_TRUE(reads<TalkMsg>(R"([1,"p","n","t"])"));
    EXPECT_TRUE(reads<TalkMsg>(R"({"player":"p","name":"n","text":"t"})"));
    EXPECT_FALSE(reads<VoteStart>(R"(["a","b","c"])"));
    EXPECT_TRUE(reads<OfferGate>(R"(["a"])"));
    EXPECT_TRUE(reads<RelayArgs>(R"(["t","k"])"));
    EXPECT_FALSE(reads<RelayArgs>(R"({"token":"t"})"));
    EXPECT_FALSE(reads<TurnBody>(R"({"text":null})"));
}

TEST(MpRecords, RemoteVodeReader) {
    // Array and object forms are mixed within one list, so the form is chosen per element, not per
    // document.
    const char* ok = R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[[1,"user","<p>"],{"idx":2,"role":"assistant","html":"x","text":"t"}],"members":[["a","b"],{"id":"c","name":"d"}]})";
    auto v = ipc::ArgDecoder<remote::RemoteVode>::decode(Json::parse(ok));
    ASSERT_EQ(v.messages.size(), 2u);
    EXPECT_EQ(*v.messages[1].text, "t");
    EXPECT_FALSE(v.waiting);
    // Each text breaks one thing in turn: streaming missing, a message that is a number, a member
    // that is a number, a member with one element, and a null notice.
    for (const char* bad : {R"({"open":true,"title":"T","busy":false,"messages":[]})",
                            R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[5]})",
                            R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[],"members":[5]})",
                            R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[],"members":[["a"]]})",
                            R"({"open":true,"title":"T","busy":false,"streaming":"","messages":[],"notice":null})"})
        EXPECT_FALSE(reads<remote::RemoteVode>(bad)) << bad;
}

TEST(MpRecords, WritersKeepDeclaredOrder) {
    // Empty persona fields are still written, as "" or [], and the nested record keeps its own
    // order too.
    OrderedJson g = Guest{"g", "h", {"A", "", "", {}, ""}};
    EXPECT_EQ(g.dump(), R"({"id":"g","token_hash":"h","persona":{"name":"A","appearance":"","personality":"","dialogue":[],"avatar":""}})");
    OrderedJson i = Invite{"i", "h", 5};
    EXPECT_EQ(i.dump(), R"({"id":"i","hash":"h","expires":5})");
}

}  // namespace
}  // namespace ovik::multiplayer
