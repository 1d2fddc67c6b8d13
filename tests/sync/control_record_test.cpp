// Control records on a real folder box shared by two copies of one library: the size limit
// of control kinds, what a read keeps and in which order, the outbox entry a send makes and
// taking that copy down again.
#include <gtest/gtest.h>

#include <random>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "support/error_of.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/sync_keys.hpp"
#include "mail_device_fixture.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::MailDevice;

namespace {

// Members are built in the order they are declared, so the folder and the key must stand before
// the two devices that take them. Sharing both is what lets a and b open each other's records.
struct JoinPair {
    test::TempFolder shared;
    vault::Key library = test::random_key();
    MailDevice a{library, shared.path()};
    MailDevice b{library, shared.path()};
};

std::size_t join_box_files(const MailDevice& d) {
    const auto dir = d.box.dir() / sync::join_folder_box(d.vault);
    // The box folder may not exist before the first post, and iterating over a missing directory
    // throws, so this counts as no files.
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// A body whose join-box record, framed as a mailbox sends it, has exactly `target` bytes: printable noise that the
// record's compression cannot shrink by much, its length searched.
nlohmann::json body_framed_to(MailDevice& d, std::size_t target) {
    // Compression makes the framed size hard to compute, so it is found by trying: a binary search
    // over the length of the padding gets near the target, then a scan of nearby lengths looks for
    // an exact hit. If a size is jumped over, the next seed gives other noise.
    const auto keys = sync::derive_join_key(d.vault);
    for (unsigned seed = 1; seed < 8; ++seed) {
        std::mt19937 gen(seed);
        std::string noise(target * 2, ' ');
        for (char& c : noise) c = static_cast<char>(33 + gen() % 94);
        // JSON writes a quote or a backslash as two bytes. Without them each letter of noise adds
        // exactly one byte to the text.
        for (char& c : noise)
            if (c == '"' || c == '\\') c = 'x';
        // Seals and frames a body with the first n letters of noise and gives its size. Nothing is
        // posted.
        auto framed = [&](std::size_t n) {
            const nlohmann::json body = {{"device", d.me.id}, {"pad", noise.substr(0, n)}};
            const std::string text = body.dump();
            return sync::mailbox_frame(sync::sync_record_seal(keys, d.me.id, 1, 0, "join", core::as_bytes(text))).size();
        };
        std::size_t lo = 0, hi = noise.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (framed(mid) < target) lo = mid + 1; else hi = mid;
        }
        // The framed size need not grow evenly with n, so 64 lengths on either side of the search
        // result are tried. The lengths are unsigned, so the start is held at 0 and does not wrap
        // round.
        for (std::size_t n = lo > 64 ? lo - 64 : 0; n < lo + 64; ++n)
            if (framed(n) == target) return {{"device", d.me.id}, {"pad", noise.substr(0, n)}};
    }
    // Marks the test as failed but does not stop it; the caller goes on with an empty value.
    ADD_FAILURE() << "no body frames to " << target;
    return {};
}

}  // namespace

TEST(ControlRecords, AControlKindFramedOver64KiBIsRefusedWithItsSize) {
    JoinPair p;
    // A frame of exactly the limit is accepted, and one byte more is refused further down.
    EXPECT_NO_THROW(sync::control_record_post(p.a.ctx, p.a.box, sync::ControlBox::join(), "join",
                                              body_framed_to(p.a, sync::kControlRecordLimit)));
    ASSERT_EQ(join_box_files(p.a), 1u);
    // The limit is of the frame the folder holds.
    const auto dir = p.a.box.dir() / sync::join_folder_box(p.a.vault);
    // The first directory entry is the posted record, because the assertion above made sure there
    // is exactly one file.
    EXPECT_EQ(std::filesystem::directory_iterator(dir)->file_size(), sync::kControlRecordLimit);
    const auto over = body_framed_to(p.a, sync::kControlRecordLimit + 1);
    // One byte over 64 KB is shown as 65 KB, so the message does not give the same figure for the
    // size and the limit.
    EXPECT_EQ(error_of([&] { sync::control_record_post(p.a.ctx, p.a.box, sync::ControlBox::join(), "join", over); }),
              "This sync record is too large for a mailbox (65 KB; the limit is 64 KB).");
    EXPECT_EQ(join_box_files(p.a), 1u) << "nothing posted";
    // The same body passes under "changes": the limit depends on the kind, not on the box.
    EXPECT_NO_THROW(sync::control_record_post(p.a.ctx, p.a.box, sync::ControlBox::join(), "changes", over))
        << "a data kind of the same size";
}

TEST(ControlRecords, ReadKeepsTheKindNewestFirstAndPassesOverWhatDoesNotOpen) {
    JoinPair p;
    const auto join = sync::ControlBox::join();
    // a posts 0, 1 and 2 as joins and a 9 as a grant, then b posts a join of its own. The numbers
    // show which records a read returns and in what order.
    for (int i = 0; i < 3; ++i) sync::control_record_post(p.a.ctx, p.a.box, join, "join", {{"n", i}});
    sync::control_record_post(p.a.ctx, p.a.box, join, "grant", {{"n", 9}});
    sync::control_record_post(p.b.ctx, p.b.box, join, "join", {{"n", 10}});

    auto numbers = [](const std::vector<sync::ReadRecord>& read) {
        std::vector<int> out;
        for (const auto& r : read) out.push_back(r.body.at("n").get<int>());
        return out;
    };
    // With false the reader's own records are left out, so b's 10 is missing although it is the
    // newest. The limit of 2 then keeps 2 and 1 and drops 0.
    EXPECT_EQ(numbers(sync::control_records_read(p.b.ctx, p.b.box, join, "join", false, 2)), (std::vector<int>{2, 1}));

    // Beside them: a record of another library, one from a sender id that is not 32 long, and
    // one whose plaintext is no JSON.
    MailDevice other(test::random_key(), p.shared.path());
    // All three records go into the box that b reads, so they are passed over for their contents
    // and not for their place. The first is sealed with another library's key; the third opens,
    // but its text does not parse.
    const std::string box_id = sync::join_folder_box(p.a.vault);
    const auto keys = sync::derive_join_key(p.a.vault);
    const auto foreign = sync::derive_join_key(other.vault);
    p.a.box.post(box_id, sync::sync_record_seal(foreign, other.me.id, 50, 0, "join", core::as_bytes("{}")), std::nullopt);
    p.a.box.post(box_id, sync::sync_record_seal(keys, "short", 51, 0, "join", core::as_bytes("{}")), std::nullopt);
    p.a.box.post(box_id, sync::sync_record_seal(keys, std::string(32, 'e'), 52, 0, "join", core::as_bytes("{no")),
                 std::nullopt);

    // The bad records neither throw nor show up, and the good ones keep their order.
    const auto b_read = sync::control_records_read(p.b.ctx, p.b.box, join, "join", false, std::nullopt);
    EXPECT_EQ(numbers(b_read), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(b_read.front().from, p.a.me.id);
    // With true b's own join is read too: 0, 1, 2 and 10 make four.
    const auto all = numbers(sync::control_records_read(p.b.ctx, p.b.box, join, "join", true, std::nullopt));
    EXPECT_EQ(all.size(), 4u);
    // The one grant in the box was posted by a itself, so a reads none.
    EXPECT_EQ(numbers(sync::control_records_read(p.a.ctx, p.a.box, join, "grant", false, std::nullopt)),
              std::vector<int>{});
}

TEST(ControlRecords, SendKeepsAnEntryWhoseCopyTakesDownAgain) {
    JoinPair p;
    core::Key group{};
    core::random_bytes(group);
    sync::control_record_send(p.a.ctx, p.a.box, sync::ControlBox::join(), "join", {{"device", p.a.me.id}}, "join",
                              std::nullopt);
    // Moves a's clock on so that the two entries get different times: 5 seconds are the 5,000 ms
    // between the two `at` values below.
    p.a.clock.advance(std::chrono::seconds(5));
    sync::control_record_send(p.a.ctx, p.a.box, sync::ControlBox::group(group), "ack", nlohmann::json::object(),
                              "joined:" + p.b.me.id, std::nullopt);
    const auto outbox = sync::outbox_load(p.a.vault, p.a.db);
    ASSERT_EQ(outbox.size(), 2u);
    EXPECT_EQ(outbox[0].why, "join");
    // The two entries carry different means of removal. The join entry has no epoch but a `del`
    // value of 64 characters; the group entry has no `del`, and its epoch is the group key in hex.
    EXPECT_EQ(outbox[0].epoch, std::nullopt);
    ASSERT_TRUE(outbox[0].del);
    EXPECT_EQ(outbox[0].del->size(), 64u);
    EXPECT_EQ(outbox[0].at, 1'704'067'200'000);
    EXPECT_EQ(outbox[1].epoch, core::hex(group));
    EXPECT_EQ(outbox[1].del, std::nullopt);
    EXPECT_EQ(outbox[1].at, 1'704'067'205'000);
    EXPECT_EQ(outbox[1].body, nlohmann::json::object());

    // Reads the box afresh at each call, and as b, so it shows what the other device sees before
    // and after the removal.
    const auto acks = [&] {
        return sync::control_records_read(p.b.ctx, p.b.box, sync::ControlBox::group(group), "ack", false, std::nullopt);
    };
    EXPECT_EQ(acks().size(), 1u);
    // Goes by the kept entry alone: the caller passes neither the group key nor the box again.
    sync::kept_take_down(p.a.ctx, p.a.box, outbox[1]);
    EXPECT_TRUE(acks().empty());
    sync::kept_take_down(p.a.ctx, p.a.box, outbox[0]);
    EXPECT_EQ(join_box_files(p.a), 0u);

    auto damaged = outbox[1];
    // 62 hex digits are 31 bytes and no longer give a group key, so the entry is refused as
    // damaged.
    damaged.epoch = std::string(62, 'a');
    EXPECT_EQ(error_of([&] { sync::kept_take_down(p.a.ctx, p.a.box, damaged); }), "a damaged outbox entry");
}

TEST(ControlRecords, ABlockedGateAddressesNoBox) {
    JoinPair p;
    // This setting closes the gate for a, and the post must then fail with the gate's own text.
    // The file count shows that nothing reached the shared folder.
    p.a.set("ovik_account", "{}");
    EXPECT_EQ(error_of([&] { sync::control_record_post(p.a.ctx, p.a.box, sync::ControlBox::join(), "join", {}); }),
              sync::kGateOffText);
    EXPECT_EQ(join_box_files(p.a), 0u);
}
