// The lobby's records as read and written: field checks on untrusted records, the advert's
// newest-wins rule and age limit, the groups view and which side joins, the splits of the
// pending lists, and the page's views.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/lobby/lobby_groups.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/lobby/lobby_post.hpp"
#include "sync/lobby/lobby_records.hpp"

namespace ovik {
namespace {

using Json = nlohmann::json;
using sync::LobbyRecord;

constexpr std::int64_t kLobbyNow = 1'800'000'000'000;

// Device and group ids are held to their length only: 'g' is no hex digit, yet such a group id is
// accepted. A public key must be 64 hex digits.
std::string lobby_id32(char c) { return std::string(32, c); }
std::string lobby_hex64(char c = 'a') { return std::string(64, c); }

// A missing since leaves the key out altogether instead of writing null.
Json lobby_advert(const std::string& device, const std::string& group, std::int64_t at, std::optional<std::int64_t> since,
            const std::string& name = "dev") {
    Json a{{"v", 1}, {"t", "member"}, {"device", device}, {"public", lobby_hex64()}, {"name", name}, {"group", group}, {"at", at}};
    if (since) a["since"] = *since;
    return a;
}

std::vector<LobbyRecord> lobby_list_of(const std::vector<Json>& bodies) {
    std::vector<LobbyRecord> out;
    int n = 0;
    for (const auto& b : bodies) out.push_back(LobbyRecord{"r" + std::to_string(n++), b});
    return out;
}

// Most cases change one field of good and are read as a lobby of one record, so a result size of 1
// or 0 tells whether that field was accepted.
TEST(LobbyRecords, AdvertsAreKeptOnlyWhenWellFormedAndFresh) {
    const auto good = lobby_advert(lobby_id32('d'), lobby_id32('g'), kLobbyNow, 5);
    struct Case {
        const char* what;
        Json body;
        bool kept;
    };
    auto with = [&](const char* key, Json value) {
        auto b = good;
        b[key] = std::move(value);
        return b;
    };
    auto without = [&](const char* key) {
        auto b = good;
        b.erase(key);
        return b;
    };
    // The age limit is 30 days and one hour, 2'592'000'000 + 3'600'000 = 2'595'600'000 ms, and an
    // advert of exactly that age is kept. An at one day ahead is kept too. A missing at reads as
    // 0, which makes the advert far too old. 1 << 63 is one more than a signed 64-bit integer can
    // hold, and it is refused rather than wrapped to a negative time.
    const std::vector<Case> cases{
        {"well formed", good, true},
        {"v 2", with("v", 2), false},
        {"v 1.0", with("v", 1.0), false},
        {"v as text", with("v", "1"), false},
        {"another kind", with("t", "request"), false},
        {"device of 31", with("device", std::string(31, 'd')), false},
        {"group of 31", with("group", std::string(31, 'g')), false},
        {"public not hex", with("public", std::string(64, 'z')), false},
        {"public of 62", with("public", std::string(62, 'a')), false},
        {"30 days 59 minutes old", with("at", kLobbyNow - 2'595'540'000), true},
        {"exactly the limit", with("at", kLobbyNow - 2'595'600'000), true},
        {"one ms past the limit", with("at", kLobbyNow - 2'595'600'001), false},
        {"30 days 61 minutes old", with("at", kLobbyNow - 2'595'660'000), false},
        {"in the future", with("at", kLobbyNow + 86'400'000), true},
        {"no at counts as 0", without("at"), false},
        {"at above the signed range", with("at", std::uint64_t{1} << 63), false},
        {"not an object", Json::array({1, 2}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sync::lobby_adverts_latest(lobby_list_of({c.body}), kLobbyNow).size(), c.kept ? 1U : 0U);
    }
}

TEST(LobbyRecords, NewestAdvertOfADeviceStandsAndFieldsReadLeniently) {
    const auto d = lobby_id32('d');
    // Same `at`: the first read stands; a larger `at` replaces it whatever its group.
    auto first = lobby_advert(d, lobby_id32('1'), kLobbyNow - 10, std::nullopt, std::string(100, 'n'));
    first.erase("name");
    auto same = lobby_advert(d, lobby_id32('2'), kLobbyNow - 10, 7);
    auto later = lobby_advert(d, lobby_id32('3'), kLobbyNow - 5, std::nullopt, std::string(81, 'x') + "\xc3\xa9");
    // Text where a number belongs reads as no since; it does not cost the device its advert.
    later["since"] = "soon";

    // Both adverts have the same at. The one that stands is taken whole: the 7 in the since of the
    // other is not merged into it.
    auto got = sync::lobby_adverts_latest(lobby_list_of({first, same}), kLobbyNow);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].group, lobby_id32('1'));
    EXPECT_EQ(got[0].name, "");
    EXPECT_FALSE(got[0].since);

    // The last record read is 5 ms older than later and does not displace it, so reading order
    // matters only between equal times.
    got = sync::lobby_adverts_latest(lobby_list_of({first, later, same}), kLobbyNow);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].group, lobby_id32('3'));
    // The name had 81 letters and one two-byte character, 82 characters in all, and is cut to 80.
    EXPECT_EQ(got[0].name, std::string(80, 'x'));
    EXPECT_FALSE(got[0].since);

    // Names are cut by characters, not bytes.
    EXPECT_EQ(sync::lobby_name_cut(Json{{"name", std::string(79, 'a') + "\xc3\xa9\xc3\xa9"}}),
              std::string(79, 'a') + "\xc3\xa9");
    EXPECT_EQ(sync::lobby_name_cut(Json{{"name", 12}}), "");
}

// own is this device's group, without a value when it has none, and own_devices are the members of
// that group. Results are compared by position, so the order of the groups is part of what is
// expected.
struct LobbyGroupCase {
    const char* what;
    std::vector<Json> lobby;
    std::optional<std::string> own;
    std::set<std::string> own_devices;
    // (group, mine, order_known, join_here, since) in the order given
    std::vector<std::tuple<std::string, bool, bool, bool, std::optional<std::int64_t>>> want;
};

// The group that started later joins the earlier one, so the two sides come to opposite answers.
// With A from 100 and B from 50, a device in A may join B because 100 > 50, while a device in B is
// not offered A. With equal starts the ids decide: B is greater than A, so the device in B joins.
TEST(LobbyRecords, GroupsViewSaysWhichSideJoins) {
    const auto A = lobby_id32('a'), B = lobby_id32('b'), C = lobby_id32('c');
    const auto d1 = lobby_id32('1'), d2 = lobby_id32('2'), d3 = lobby_id32('3'), d4 = lobby_id32('4');
    // The request comes from d3 and asks for A. In one case it hides d3's own advert for C. In the
    // other, C is advertised by d4 and stays visible, but the offer to join is withdrawn although
    // both starts, 100 and 10, are known.
    Json request{{"v", 1}, {"t", "request"}, {"rid", lobby_id32('r')}, {"device", d3}, {"group", A}};
    // The own group is listed first and is not offered for joining. A group with no since in its
    // adverts has order_known false, but a single advert that has one, such as d4's 20, settles
    // it. The advert of d2 for B is left out once d2 is among own_devices, since it dates from
    // before d2 became a member.
    const std::vector<LobbyGroupCase> cases{
        {"empty lobby", {}, std::nullopt, {}, {}},
        {"a device without sync may join every group",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 50)},
         std::nullopt,
         {},
         {{B, false, true, true, 50}, {A, false, true, true, 100}}},
        {"the later group joins the earlier",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 50)},
         A,
         {d1},
         {{A, true, true, false, 100}, {B, false, true, true, 50}}},
        {"the earlier group stays",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 50)},
         B,
         {d2},
         {{B, true, true, false, 50}, {A, false, true, false, 100}}},
        {"equal starts: the greater own id joins",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 100)},
         B,
         {d2},
         {{B, true, true, false, 100}, {A, false, true, true, 100}}},
        {"equal starts: the smaller own id stays",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 100)},
         A,
         {d1},
         {{A, true, true, false, 100}, {B, false, true, false, 100}}},
        {"a group without since leaves the order open",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, std::nullopt)},
         A,
         {d1},
         {{A, true, true, false, 100}, {B, false, false, false, std::nullopt}}},
        {"one advert with since is enough for the group",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, std::nullopt), lobby_advert(d4, B, kLobbyNow - 2, 20)},
         A,
         {d1},
         {{A, true, true, false, 100}, {B, false, true, true, 20}}},
        {"an own member's old advert and an asking device hide their groups",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d2, B, kLobbyNow - 1, 50), lobby_advert(d3, C, kLobbyNow - 1, 10), request},
         A,
         {d1, d2},
         {{A, true, true, false, 100}}},
        {"while someone asks to join, no other group is offered",
         {lobby_advert(d1, A, kLobbyNow - 5, 100), lobby_advert(d4, C, kLobbyNow - 1, 10), request},
         A,
         {d1},
         {{A, true, true, false, 100}, {C, false, false, false, 10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = sync::lobby_groups(lobby_list_of(c.lobby), c.own, c.own_devices, kLobbyNow);
        // An ASSERT ends the test here, because the loop below indexes c.want by the positions of
        // got.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& [group, mine, known, here, since] = c.want[i];
            EXPECT_EQ(got[i].group, group);
            EXPECT_EQ(got[i].mine, mine);
            EXPECT_EQ(got[i].order_known, known);
            EXPECT_EQ(got[i].join_here, here);
            EXPECT_EQ(got[i].since, since);
        }
    }
}

TEST(LobbyRecords, GroupDevicesAreListedByIdWithTheirNames) {
    const auto A = lobby_id32('a');
    const auto got = sync::lobby_groups(
        lobby_list_of({lobby_advert(lobby_id32('9'), A, kLobbyNow, 1, "nine"), lobby_advert(lobby_id32('2'), A, kLobbyNow, 1, "two")}), std::nullopt, {}, kLobbyNow);
    ASSERT_EQ(got.size(), 1U);
    // The dumped text is compared, so key order counts: a plain nlohmann::json would sort the keys
    // and put devices before group. The devices come by id, '2' before '9', though they were
    // advertised the other way round.
    EXPECT_EQ(sync::lobby_group_json(got[0]).dump(),
              R"({"group":")" + A + R"(","mine":false,"devices":[{"device":")" + lobby_id32('2') +
                  R"(","name":"two"},{"device":")" + lobby_id32('9') +
                  R"(","name":"nine"}],"since":1,"order_known":true,"join_here":true})");
}

TEST(LobbyRecords, PageViewsHaveTheirShapes) {
    // With nothing in progress the view still has its four keys, and by is null rather than left
    // out.
    EXPECT_EQ(sync::join_view_json(sync::JoinView{}).dump(), R"({"state":"none","group":"","codes":[],"by":null})");
    sync::JoinView compare{"compare", "g", {{"d", "n", "abcd-0123"}}, std::nullopt};
    EXPECT_EQ(sync::lobby_look_json({}, compare, std::nullopt).dump(),
              R"({"groups":[],"join":{"state":"compare","group":"g","codes":[{"device":"d","name":"n","code":"abcd-0123"}],"by":null},"pending":null})");
    EXPECT_EQ(sync::lobby_look_json({}, sync::JoinView{}, std::pair<std::string, bool>{"Desk", true})["pending"].dump(),
              R"(["Desk",true])");
    EXPECT_EQ(sync::lobby_asking_json({{"r", "n", "c"}}).dump(), R"([{"rid":"r","name":"n","code":"c"}])");
}

TEST(LobbyRecords, PostedReadsBothFormsAndRefusesDamage) {
    const sync::LobbyPosted p{"id1", lobby_hex64(), "h", 12000};
    // Rows are written as an object; the array of four values is a second form that is accepted on
    // reading only.
    EXPECT_EQ(sync::lobby_posted_json(p).dump(), R"({"id":"id1","del":")" + lobby_hex64() + R"(","hash":"h","at":12000})");
    EXPECT_EQ(sync::lobby_posted_read(Json::parse(sync::lobby_posted_json(p).dump())), p);
    EXPECT_EQ(sync::lobby_posted_read(Json::array({"id1", lobby_hex64(), "h", 12000})), p);
    // Nothing is converted or filled in: a numeric id, a fractional at, or an array shorter or
    // longer than four refuses the whole row.
    for (const auto* bad : {R"({"id":"i","del":"d","hash":"h"})", R"(["i","d","h"])", R"(["i","d","h",1,2])",
                            R"({"id":1,"del":"d","hash":"h","at":1})", R"({"id":"i","del":"d","hash":"h","at":1.5})",
                            R"("text")"})
        EXPECT_FALSE(sync::lobby_posted_read(Json::parse(bad))) << bad;
}

TEST(LobbyRecords, GrantPayloadNeedsBothKeysAndForgivesTheRoster) {
    sync::Member m;
    m.device = lobby_id32('d');
    m.public_key = lobby_hex64('b');
    m.removed = true;
    // The giver's name goes in with 90 letters and is read back with 80.
    const auto text = sync::grant_payload_text(std::string(90, 'b'), lobby_hex64('1'), lobby_hex64('2'), {m});
    const auto got = sync::grant_payload_read(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(core::hex(got->dek), lobby_hex64('1'));
    EXPECT_EQ(core::hex(got->epoch), lobby_hex64('2'));
    ASSERT_EQ(got->roster.size(), 1U);
    EXPECT_TRUE(got->roster[0].removed);
    EXPECT_EQ(got->by.size(), 80U);
    // Keys in byte order, compact.
    EXPECT_EQ(text.substr(0, 7), R"({"by":")");

    // A roster of the wrong type costs only the roster; the two keys still come through.
    auto roster_text = Json{{"dek", lobby_hex64('1')}, {"epoch", lobby_hex64('2')}, {"roster", "not a list"}}.dump();
    ASSERT_TRUE(sync::grant_payload_read(roster_text));
    EXPECT_TRUE(sync::grant_payload_read(roster_text)->roster.empty());
    // A key that is missing or has the wrong length, here "00" for one byte instead of 32, refuses
    // the whole payload.
    for (const auto& bad : {Json{{"epoch", lobby_hex64('2')}}, Json{{"dek", lobby_hex64('1')}},
                            Json{{"dek", "00"}, {"epoch", lobby_hex64('2')}}})
        EXPECT_FALSE(sync::grant_payload_read(bad.dump())) << bad.dump();
    EXPECT_FALSE(sync::grant_payload_read("not json"));
}

TEST(LobbyRecords, CodeAndCommitDependOnEveryInput) {
    // The four keys hold different bytes, so swapping two of them changes the hashed input. In use
    // the order is the asker's public key, the member's public key, the asker's nonce, the
    // member's nonce. Both sides must keep it, or their codes differ.
    core::Key a{}, b{}, c{}, d{};
    a.fill(1);
    b.fill(2);
    c.fill(3);
    d.fill(4);
    const auto code = sync::lobby_code(a, b, c, d);
    ASSERT_EQ(code.size(), 9U);
    EXPECT_EQ(code[4], '-');
    // The code is the first four digest bytes as eight hex digits with a dash in the middle, hence
    // 9 characters.
    const auto digest = core::hex(sync::sha256_parts({sync::text_bytes("qel-sync/v1/lobby/code"), a, b, c, d}));
    EXPECT_EQ(code, digest.substr(0, 4) + "-" + digest.substr(4, 4));
    EXPECT_NE(sync::lobby_code(b, a, c, d), code);
    EXPECT_NE(sync::lobby_code(a, b, d, c), code);
    EXPECT_NE(sync::lobby_commit(a, c), sync::lobby_commit(a, d));
    EXPECT_EQ(sync::lobby_grant_context("rid", a, b),
              "qel-sync/v1/lobby-grant|rid|" + core::hex(a) +
                  "|" + core::hex(b));
}

sync::LobbyAsk lobby_ask_of(const std::string& device, const std::string& rid, std::int64_t at) {
    sync::LobbyAsk a;
    a.device = device;
    a.rid = rid;
    a.at = at;
    return a;
}

std::vector<std::string> lobby_ask_rids(const std::vector<sync::LobbyAsk>& asks) {
    std::vector<std::string> out;
    for (const auto& a : asks) out.push_back(a.rid);
    return out;
}

TEST(LobbyRecords, AsksSplitByAgeAndByTheRecordsRead) {
    const auto me = lobby_id32('m'), other = lobby_id32('o');
    const auto read = lobby_list_of({Json{{"rid", "live"}}, Json{{"rid", 5}}, Json{{"rid", "old"}}});
    // An ask may be 900'000 ms old, which is 15 minutes. At exactly that age live stays; old, 1 ms
    // older, goes although its record was read; and gone goes although it is new, because no
    // record carries its rid. The other device's ask stays whatever its age, as this device
    // settles only its own.
    auto [first, second] = sync::lobby_asks_split(
        {lobby_ask_of(me, "live", kLobbyNow - 900'000), lobby_ask_of(me, "old", kLobbyNow - 900'001), lobby_ask_of(me, "gone", kLobbyNow),
         lobby_ask_of(other, "gone", kLobbyNow - 10'000'000), lobby_ask_of(me, "", kLobbyNow)},
        me, kLobbyNow, read);
    EXPECT_EQ(lobby_ask_rids(first), (std::vector<std::string>{"old", "gone"}));
    // A record without a text rid carries the empty id.
    EXPECT_EQ(lobby_ask_rids(second), (std::vector<std::string>{"live", "gone", ""}));

    // With no records read, even a new ask of this device goes, so a failed read must not be
    // passed in as an empty list.
    auto [none_first, none_second] =
        sync::lobby_asks_split({lobby_ask_of(me, "a", kLobbyNow), lobby_ask_of(other, "b", kLobbyNow)}, me, kLobbyNow, {});
    EXPECT_EQ(lobby_ask_rids(none_first), (std::vector<std::string>{"a"}));
    EXPECT_EQ(lobby_ask_rids(none_second), (std::vector<std::string>{"b"}));

    // Answers are split by whether their rid was read, and again only this device's own can lapse.
    std::vector<sync::LobbyAnswered> answers{{me, "live", {}}, {me, "gone", {}}, {other, "gone", {}}};
    auto [lapsed, kept] = sync::lobby_answers_split(std::move(answers), me, read);
    ASSERT_EQ(lapsed.size(), 1U);
    EXPECT_EQ(lapsed[0].rid, "gone");
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0].rid, "live");
    EXPECT_EQ(kept[1].device, other);
}

TEST(LobbyRecords, VaultKeyHelpersAndRowCount) {
    test::CardLibrary lib;
    // auto makes this a copy, so it outlasts install(leading) below and can put the first key
    // back.
    auto key = lib.v.vault.key();
    EXPECT_EQ(sync::vault_key_hex(lib.v.vault), core::hex(key));
    EXPECT_TRUE(sync::vault_key_equals(lib.v.vault, key));
    auto other = key;
    // Only the last byte differs, so a comparison that stops early would be caught.
    other[31] ^= 1;
    EXPECT_FALSE(sync::vault_key_equals(lib.v.vault, other));
    core::Key leading{};
    // The byte 0x0a must print as "0a"; dropping the zero would shift the digits after it.
    leading[0] = 0x0a;
    lib.v.vault.install(leading);
    EXPECT_EQ(sync::vault_key_hex(lib.v.vault).substr(0, 2), "0a");
    lib.v.vault.install(key);

    EXPECT_EQ(sync::table_row_count(lib.db, "cards"), 0);
    EXPECT_NE(test::error_of([&] { sync::table_row_count(lib.db, "no_such_table"); }), "<no error>");
    lib.lock_vault();
    EXPECT_EQ(test::error_of([&] { sync::vault_key_hex(lib.v.vault); }), "vault is locked");
    // The key passed is the right one, so the error comes from the lock and not from a mismatch.
    EXPECT_EQ(test::error_of([&] { sync::vault_key_equals(lib.v.vault, key); }), "vault is locked");
}

}  // namespace
}  // namespace ovik
