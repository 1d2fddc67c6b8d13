// The relay in the transport list of mailbox commands and rounds: after the sync folder while
// someone is signed in, only the wait noted while its slow-down window is open, and the one
// sentence for an account service that cannot be reached.
#include <gtest/gtest.h>

#include "account/account_bench.hpp"
#include "account/qel_sign_in.hpp"
#include "account/qel_token.hpp"
#include "core/sha256.hpp"
#include "fakes/relay.hpp"
#include "support/error_of.hpp"
#include "support/manual_clock.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/relay/relay_mailbox.hpp"
#include "sync/transport/folder_setting.hpp"
#include "sync/transports.hpp"

using namespace ovik;
using ovik::test::error_of;

namespace {

struct RelayList : test::AccountBench {
    fakes::FakeRelay relay;
    test::ScopedEnvVar relay_url{"QEL_RELAY_URL", relay.base()};
    test::ManualClock steady;
    sync::RelaySlowDown window{steady};
    std::mutex lock;

    sync::RelayOpen open() {
        auto open = sync::relay_open_account(rt, http, session, svc.endpoints());
        open.window = &window;
        return open;
    }
    // The names of the list a mailbox command's body gets, or the command's failure.
    std::string names(const sync::TransportOpen& ways) {
        std::string out;
        const auto failure = error_of([&] {
            sync::with_transports(lock, lib.v.vault, lib.db, ways, [&](const sync::TransportList& list) {
                for (const auto& t : list) out += (out.empty() ? "" : ",") + t.name;
            });
        });
        return out.empty() ? failure : out;
    }
};

}  // namespace

TEST(RelayTransports, SignedInTheRelayFollowsTheFolderAndCarriesRecords) {
    RelayList b;
    EXPECT_EQ(b.names({sync::sync_folder_open(), b.open()}), sync::kNoTransportText);  // nobody signed in
    b.call(account::qel_sign_in_password, std::string("ada@example.org"), std::string("correct horse"));
    EXPECT_EQ(b.names({sync::sync_folder_open(), b.open()}), "relay");
    test::TempFolder shared;
    sync::sync_folder_set(b.lib.v.vault, b.lib.db, shared.path());
    EXPECT_EQ(b.names({sync::sync_folder_open(), b.open()}), "folder,relay");

    // The relay transport speaks for the signed-in account.
    sync::TransportNotes notes;
    const auto list = sync::transports_list(b.lib.v.vault, b.lib.db, {sync::FolderOpen(), b.open()}, notes);
    ASSERT_EQ(list.size(), 1U);
    auto* mailbox = dynamic_cast<sync::RelayMailbox*>(list.front().transport.get());
    ASSERT_NE(mailbox, nullptr);
    EXPECT_EQ(sync::device_transport(list), mailbox);
    b.relay.sync().set_token(b.open().client(b.lib.v.vault, b.lib.db).token);
    core::Key group_secret{};
    group_secret.fill(7);
    const auto keys = sync::derive_group_key(b.lib.v.vault, group_secret, std::nullopt);
    const auto box = mailbox->address_box(b.lib.v.vault, sync::BoxSpec::group(keys));
    core::Key del_secret{};
    del_secret.fill(1);
    mailbox->post(box, sync::SyncRecord{"g", "dev-a", "note", core::Bytes(8, 1), 1}, core::sha256(del_secret));
    const auto back = mailbox->list(box);
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back.front().seq, 1U);
}

TEST(RelayTransports, WaitAndFailuresOfTheRelay) {
    struct Case {
        const char* what;
        bool window_open;
        std::exception_ptr throws;  // what getting the client throws; none: a client
        bool folder;
        std::string expect;  // the list's names, or the command's failure
    };
    const std::string unreachable = "The sync server could not be reached.";
    const Case cases[] = {
        {"signed out", false, std::make_exception_ptr(account::NotSignedIn()), false, sync::kNoTransportText},
        {"session ended", false, std::make_exception_ptr(account::SessionEnded()), false, sync::kNoTransportText},
        {"service down", false, std::make_exception_ptr(Error("connection refused")), false, unreachable},
        {"service down, folder", false, std::make_exception_ptr(Error("connection refused")), true, "folder"},
        {"waiting", true, nullptr, false, sync::kRelayWaitText},
        {"waiting, folder", true, nullptr, true, "folder"},
        {"a client", false, nullptr, false, "relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RelayList b;
        test::TempFolder shared;
        if (c.folder) sync::sync_folder_set(b.lib.v.vault, b.lib.db, shared.path());
        sync::RelayOpen open;
        open.window = &b.window;
        bool asked = false;
        open.client = [&](vault::Vault&, db::Db&) {
            asked = true;
            if (c.throws) std::rethrow_exception(c.throws);
            return sync::RelayClient{&b.http, "http://127.0.0.1:9", "t", &b.window};
        };
        if (c.window_open) b.window.open(30);
        EXPECT_EQ(b.names({sync::sync_folder_open(), open}), c.expect);
        EXPECT_EQ(asked, !c.window_open);  // no token is asked for while the relay wants a wait
        sync::TransportNotes notes;
        (void)sync::transports_list(b.lib.v.vault, b.lib.db, {sync::FolderOpen(), open}, notes);
        EXPECT_EQ(notes.wait, c.window_open);
    }
}
