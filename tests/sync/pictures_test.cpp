// Picture sync's records and the receiving pass, on a real library and a sync folder mailbox.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/file_read.hpp"
#include "core/sha256.hpp"
#include "media/image_store.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/pictures/pic_records.hpp"
#include "sync/pictures/pics_receive.hpp"
#include "sync/records/sync_record.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik {
namespace {

using Json = nlohmann::json;

TEST(PicRecords, ReadersFollowTheRecordRules) {
    // v and at must be whole JSON numbers, so 1.0 and 1e0 are refused. v is unsigned and at
    // signed, both 64 bits wide: 18446744073709551615 and -9223372036854775808 still read, while
    // 9223372036854775808 is one too many for at. names is required, want may be absent, an
    // unknown key such as extra is passed over, and a repeated key or text after the closing brace
    // makes the whole record unreadable.
    struct Case {
        const char* text;
        bool reads;
    } inventories[] = {
        {R"({"v":1,"at":-5,"names":[["a",3]],"want":["b","a"]})", true},
        {R"({"v":1,"at":5,"names":[],"extra":{"x":[1]}})", true},
        {R"({"v":1,"at":5})", false},
        {R"({"v":1,"at":5,"names":[],"names":[]})", false},
        {R"({"v":1.0,"at":5,"names":[]})", false},
        {R"({"v":1e0,"at":5,"names":[]})", false},
        {R"({"v":-1,"at":5,"names":[]})", false},
        {R"({"v":1,"at":9223372036854775808,"names":[]})", false},
        {R"({"v":18446744073709551615,"at":-9223372036854775808,"names":[]})", true},
        {R"({"v":1,"at":5,"names":[["a"]]})", false},
        {R"({"v":1,"at":5,"names":[]} x)", false},
        {R"([1])", false},
    };
    for (const auto& c : inventories) EXPECT_EQ(sync::inventory_read(c.text).has_value(), c.reads) << c.text;

    const auto inv = sync::inventory_read(R"({"v":1,"at":5,"names":[]})");
    ASSERT_TRUE(inv);
    EXPECT_TRUE(inv->want.empty());
    EXPECT_EQ(sync::inventory_read(R"({"v":1,"at":5,"names":[],"want":["z","a"]})")->want,
              (std::vector<std::string>{"z", "a"}));

    for (const char* text : {R"({"v":1,"name":"k","gen":4,"i":0,"n":1,"b64":"AA=="})",
                             R"({"v":1,"name":"k","gen":4,"i":0,"n":1,"b64":"AA==","card":null,"mime":null})"}) {
        const auto part = sync::pic_part_read(text);
        ASSERT_TRUE(part) << text;
        // An absent card or mime and a null one read alike.
        EXPECT_FALSE(part->card || part->mime);
    }
    sync::PicPart bare{1, "k", 4, 0, 1, "AA==", std::nullopt, std::nullopt};
    // Unset fields are left out on writing rather than written as null.
    EXPECT_EQ(sync::pic_part_write(bare), R"({"v":1,"name":"k","gen":4,"i":0,"n":1,"b64":"AA=="})");
    bare.card = "c";
    bare.mime = "image/png";
    EXPECT_EQ(sync::pic_part_read(sync::pic_part_write(bare))->card, "c");

    // The rule on repeated keys also holds for the state a device stores for itself, not just for
    // what a peer sends.
    EXPECT_FALSE(sync::pics_seen_read(R"({"seq":1,"seq":2,"inv":{"v":1,"at":0,"names":[]}})"));
    EXPECT_FALSE(sync::pics_mine_read(R"({"seq":1,"seq":2,"at":0,"hash":""})"));
    EXPECT_TRUE(sync::pics_mine_read(R"({"seq":1,"at":0,"hash":""})"));
    EXPECT_EQ(sync::pics_ups_read("[]")->size(), 0u);
    const std::vector<sync::PicsUp> ups{{"k", {7, 8}, 3, 10}, {"j", {}, 3, 1}};
    EXPECT_EQ(sync::pics_ups_read(sync::pics_ups_write(ups))->at(0).seqs, (std::vector<std::uint64_t>{7, 8}));

    EXPECT_EQ(sync::pics_note_entry(std::nullopt, {}).dump(), "[0,[]]");
    // The entry is the inventory's seq, 0 if there is none, and the first seq of each upload: k
    // with seqs 7 and 8 gives 7, and j, without a seq, gives nothing.
    EXPECT_EQ(sync::pics_note_entry(sync::PicsMine{5, 0, ""}, ups).dump(), "[5,[7]]");

    sync::Inventory full{1, 9, {{"a", 3}}, {"b"}};
    // The hash covers the names and the want list but neither v nor at, so an inventory that
    // differs only in its time hashes the same.
    EXPECT_EQ(sync::inventory_hash(full), core::bytes_sha256_hex(core::as_bytes(R"([[["a",3]],["b"]])")));
    EXPECT_EQ(sync::inventory_write(full), R"({"v":1,"at":9,"names":[["a",3]],"want":["b"]})");
}

TEST(PicRecords, PictureNames) {
    // A length of 200 is accepted and 201 is not. Refused are an empty name, a leading dot, the
    // mpg_ prefix, slashes, backslashes and colons, control characters (also U+0085, two bytes in
    // UTF-8) and bytes that are not valid UTF-8; accented letters pass.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {{"asset_1", true},       {std::string(200, 'a'), true}, {std::string(201, 'a'), false},
                 {"", false},             {".hidden", false},            {"mpg_x", false},
                 {"a/b", false},          {"a:b", false},                {"a\\b", false},
                 {"a\x1f", false},        {"a\x7f", false},              {"a\xc2\x85", false},
                 {"caf\xc3\xa9", true},   {"bad\xff", false}};
    for (const auto& c : cases) EXPECT_EQ(sync::picture_name_ok(c.name), c.ok) << c.name;
}

TEST(PicRegisters, RequestedAndPending) {
    sync::PicsRequested requested;
    // The slash becomes an underscore, so a/b is listed as a_b. The next two names are refused,
    // and the repeat adds nothing.
    requested.note_missing("a/b");
    requested.note_missing(".x");
    requested.note_missing("mpg_y");
    requested.note_missing("a/b");
    EXPECT_EQ(requested.list(), std::vector<std::string>{"a_b"});
    // 1 + 64 names are one over the limit of 64, so the oldest, a_b, drops out and k0 moves to the
    // front.
    for (int i = 0; i < 64; ++i) requested.note_missing("k" + std::to_string(i));
    EXPECT_EQ(requested.list().size(), 64u);
    EXPECT_EQ(requested.list().front(), "k0");

    test::CardLibrary lib;
    sync::PicsPending pending;
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("p" + std::to_string(i));
    pending.set(lib.db, ten);
    for (int i = 0; i < 4; ++i) pending.done(lib.db, ten[i]);
    std::vector<std::string> next(ten.begin() + 4, ten.end());
    next.push_back("q1");
    next.push_back("q2");
    // Setting a new list in mid-run keeps the four already done: 6 names left over, 2 new ones and
    // 4 done make a total of 12. An empty list ends the run, and progress then has no value.
    pending.set(lib.db, next);
    EXPECT_EQ(pending.progress(lib.db), (std::pair<std::uint64_t, std::uint64_t>{12, 4}));
    pending.set(lib.db, {});
    EXPECT_FALSE(pending.progress(lib.db));
}

// A receiving library and a sender that seals picture records into the group's content box.
struct PicsFixture : ::testing::Test {
    test::CardShelf lib;
    test::TempFolder folder;
    sync::FolderMailbox box{folder.path()};
    sync::SyncGroupKeys keys;
    std::string content;
    sync::PicsPending pending;
    // Ids are 32 characters long because records from a sender id of another length are ignored.
    std::string sender = std::string(32, 's');
    std::string me = std::string(32, 'm');
    std::uint64_t seq = 0;
    int guarded = 0;
    sync::StorageGuard guard = [this](const std::function<void()>& op) {
        ++guarded;
        op();
    };

    PicsFixture() {
        core::Key secret{};
        secret.fill(3);
        keys = sync::derive_group_key(lib.v.vault, secret, std::nullopt);
        content = box.address_box(lib.v.vault, sync::BoxSpec::content(keys));
    }
    sync::PicsStore store() { return {lib.db, lib.v.vault, lib.images}; }

    // An at of 0 takes the next seq; an explicit one leaves the counter alone, so a test can
    // repeat a seq.
    void post(const std::string& kind, const std::string& plain, std::string from = "", std::uint64_t at = 0) {
        if (from.empty()) from = sender;
        const auto record = sync::sync_record_seal(keys, from, at ? at : ++seq, 0, kind, core::as_bytes(plain));
        box.post(content, record, std::nullopt);
    }
    void part(const std::string& name, std::uint64_t gen, std::uint64_t i, std::uint64_t n, const std::string& bytes,
              std::optional<std::string> card = std::nullopt, std::optional<std::string> mime = std::nullopt) {
        // Encodes the bytes itself, so a part with bad base64 has to go through post instead.
        post("pic", sync::pic_part_write({1, name, gen, i, n, core::base64_encode(core::as_bytes(bytes)), card, mime}));
    }
    sync::PicsPass pass() { return sync::sync_pics_apply_parts(store(), keys, me, box, pending, guard); }

    std::string stored(const std::string& key) {
        std::vector<std::uint8_t> bytes;
        // Reads the file as it lies on disk, without opening a seal, so the result equals the
        // plain picture only when images_encrypted is set to false.
        const auto path = media::image_variant_path(media::image_key_dir(lib.images, key), key, media::kPictureExt);
        if (core::read_file_errno(path, bytes) != 0) return "<none>";
        return {bytes.begin(), bytes.end()};
    }
    std::string card_image(const std::string& id) {
        auto conn = lib.db.lock();
        // coalesce turns a null image into an empty string, which keeps a card without a picture
        // apart from a missing card.
        auto st = conn->prepare("SELECT coalesce(image,'') FROM cards WHERE id=?1");
        st.bind_all(id);
        return st.step() ? st.get_text(0) : "<no card>";
    }
};

TEST_F(PicsFixture, PartsJoinOnceEveryPartIsThere) {
    storage::settings_write(lib.db, lib.v.vault, "images_encrypted", "false");
    part("asset_a", 10, 0, 3, "AAA");
    part("asset_a", 10, 2, 3, "CCC");
    EXPECT_TRUE(pass().changes.empty());
    EXPECT_EQ(stored("asset_a"), "<none>");
    part("asset_a", 10, 1, 3, "BBB");
    part("asset_a", 10, 1, 3, "XXX");  // a second copy of part 1: the first read counts
    // Parts 0 and 2 count here although an earlier pass already read them. Parts are joined by
    // index, so their arrival as 0, 2, 1 does not matter.
    const auto got = pass();
    EXPECT_EQ(got.changes, (std::vector<sync::PicChange>{{"picture", "asset_a"}}));
    EXPECT_EQ(stored("asset_a"), "AAABBBCCC");
    // Present now: the next pass writes nothing.
    EXPECT_TRUE(pass().changes.empty());

    // Two complete uploads of one key are never mixed: the first written makes the other find it.
    part("asset_b", 20, 0, 1, "one");
    part("asset_b", 21, 0, 1, "two");
    EXPECT_EQ(pass().changes.size(), 1u);
    const auto b = stored("asset_b");
    EXPECT_TRUE(b == "one" || b == "two") << b;
}

TEST_F(PicsFixture, RecordsThatAreNotForThisPassAreIgnored) {
    part("asset_c", 1, 0, 1, "x");
    // Sender ids one character too short and one too long, then the receiver's own id: a device
    // does not take in its own records.
    for (const std::string& from : {std::string(31, 's'), std::string(33, 's'), me}) {
        post("pic", sync::pic_part_write({1, "asset_d", 5, 0, 1, "eA==", std::nullopt, std::nullopt}), from, 50);
    }
    // Passed over in turn: version 2, index 1 where n is 1 and only 0 is possible, a name with a
    // leading dot, and text that is not JSON. asset_c, posted first, shows that none of them stops
    // the pass.
    post("pic", sync::pic_part_write({2, "asset_e", 6, 0, 1, "eA==", std::nullopt, std::nullopt}));
    post("pic", sync::pic_part_write({1, "asset_f", 7, 1, 1, "eA==", std::nullopt, std::nullopt}));
    post("pic", sync::pic_part_write({1, ".asset_g", 8, 0, 1, "eA==", std::nullopt, std::nullopt}));
    post("pic", "not json");
    const auto got = pass();
    EXPECT_EQ(got.changes, (std::vector<sync::PicChange>{{"picture", "asset_c"}}));
    for (const char* key : {"asset_d", "asset_e", "asset_f"}) EXPECT_EQ(stored(key), "<none>") << key;
}

TEST_F(PicsFixture, InventoriesReplaceOnlyWithAHigherSeq) {
    post("pics", R"({"v":1,"at":1,"names":[["a",1]]})", sender, 5);
    pass();
    ASSERT_TRUE(sync::pics_seen_load(lib.db, sender));
    EXPECT_EQ(sync::pics_seen_load(lib.db, sender)->inv.names.size(), 1u);
    post("pics", R"({"v":1,"at":2,"names":[]})", sender, 5);  // same seq: kept as it was
    pass();
    EXPECT_EQ(sync::pics_seen_load(lib.db, sender)->inv.names.size(), 1u);
    // The time is lower than in the ignored record and equal to the stored one, so seq 6 alone
    // gets this inventory stored; the sender's clock plays no part.
    post("pics", R"({"v":1,"at":1,"names":[["a",1]]})", sender, 6);
    pass();
    EXPECT_EQ(sync::pics_seen_load(lib.db, sender)->seq, 6u);
}

TEST_F(PicsFixture, CardPicturesAndTheStoredForm) {
    lib.save(test::card("c1", "One"));
    lib.save(test::card("c2", "Two"));
    // c2 already has a picture type, so the arriving file is written but the type stays
    // image/jpeg. c1 has none and takes the part's.
    lib.exec("UPDATE cards SET image='image/jpeg' WHERE id='c2'");
    part("c1", 1, 0, 1, "png-bytes", "c1", "image/png");
    part("c2", 2, 0, 1, "png-bytes", "c2", "image/png");
    part("asset_h", 3, 0, 1, "art", "c1", "image/png");  // names a card but is not its picture
    auto changes = pass().changes;
    // Sorted so that the comparison does not rest on the order in which the pass wrote the
    // pictures.
    std::sort(changes.begin(), changes.end());
    EXPECT_EQ(changes, (std::vector<sync::PicChange>{{"card", "c1"}, {"card", "c2"}, {"picture", "asset_h"}}));
    EXPECT_EQ(card_image("c1"), "image/png");
    EXPECT_EQ(card_image("c2"), "image/jpeg");
    // No "images_encrypted" setting: the file is sealed.
    EXPECT_NE(stored("c1"), "png-bytes");
    // image_read opens the seal with the vault, so the plain bytes come back.
    EXPECT_EQ(*media::image_read(lib.images, lib.v.vault, "c1"), (media::Bytes{'p', 'n', 'g', '-', 'b', 'y', 't', 'e', 's'}));
}

TEST_F(PicsFixture, ADamagedUploadIsPassedOverAndAStoppedWriteHeals) {
    // The file of c3 is there from a write whose card update never ran.
    lib.save(test::card("c3", "Three"));
    // Without card and mime in the data only the file is written.
    sync::sync_pics_write_picture(store(), Json{{"name", "c3"}, {"b64", "cG5n"}});
    EXPECT_EQ(card_image("c3"), "");
    post("pic", sync::pic_part_write({1, "asset_bad", 9, 0, 1, "not base64!", std::nullopt, std::nullopt}));
    part("asset_ok", 10, 0, 1, "fine");
    part("c3", 11, 0, 1, "png", "c3", "image/png");
    // c3 is not among the changes because its file was there already, yet its card gets the type
    // from the part. The damaged upload sets a flag, and asset_ok is still written.
    const auto got = pass();
    EXPECT_TRUE(got.damaged);
    EXPECT_EQ(got.changes, (std::vector<sync::PicChange>{{"picture", "asset_ok"}}));
    EXPECT_EQ(card_image("c3"), "image/png");
    EXPECT_EQ(stored("asset_bad"), "<none>");
    // Called directly, the writer throws on bad base64, where the pass reports it through damaged
    // and goes on.
    EXPECT_EQ(test::error_of([&] { sync::sync_pics_write_picture(store(), Json{{"name", "asset_x"}, {"b64", "%%"}}); }),
              "a damaged picture");
    // A missing picture and a bad name are nothing to do.
    EXPECT_FALSE(sync::sync_pics_write_picture(store(), Json{{"name", "asset_y"}, {"missing", true}}));
    EXPECT_FALSE(sync::sync_pics_write_picture(store(), Json{{"name", "mpg_z"}, {"b64", "eA=="}}));
}

}  // namespace
}  // namespace ovik
