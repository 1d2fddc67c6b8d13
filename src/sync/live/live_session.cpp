// A live session from its start to its end: the checks, the handshake, the opening messages,
// the loop of turns and the clean-up that every ending runs.
#include "sync/live/live_session.hpp"

#include "core/error.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/group_reads.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/live/live_state.hpp"
#include "sync/notes/sync_reads.hpp"

namespace ovik::sync {

namespace {

// All that the handshake and the later steps need from the library, gathered in one blocking job
// so that the I/O thread does not wait for the database.
struct LiveStart {
    DeviceIdentity identity;
    SyncGroupKeys keys;
    std::string data_dir;
    bool has_settings = false;
    std::optional<std::string> vault_uuid;
};

// Throws SyncOff both when sync is off for the vault and when no group key is stored, so no
// handshake begins in either case.
LiveStart live_start_read(const LiveServices& sv) {
    if (!sync_is_on_for_vault(sv.vault, sv.db)) throw SyncOff();
    LiveStart out;
    out.identity = sv.identity();
    auto key = sync_key_load(sv.vault, sv.db);
    if (!key) throw SyncOff();
    KeyWipe wipe(*key);
    out.keys = gated_group_key(sv.vault, sv.db, *key, sv.scope);
    out.data_dir = sv.root.get();
    (void)media::images_dir(sv.images);
    out.has_settings = settings_table_exists(sv.db);
    auto conn = sv.db.lock();
    // This value is the baseline for live_vault_check_here, which compares the open library's id
    // with it for the rest of the session.
    out.vault_uuid = sync_vault_uuid(*conn);
    return out;
}

// The name is for display only, so a device that is not on the roster gives an empty string and
// the session goes on.
std::string live_roster_name(const LiveServices& sv, const std::string& device) {
    try {
        for (const auto& m : roster_load(sv.vault, sv.db))
            if (m.device == device) return m.name;
    } catch (const std::exception&) {
        // An unreadable roster only loses the name.
    }
    return {};
}

// One message by its kind.
core::Task<void> live_message_take(LivePtr s, LiveMessage message) {
    if (message.kind == "push") {
        auto take = live_pushes_take(s, std::move(message.body));
        co_await std::move(take);
    } else if (message.kind == "manifest") {
        auto take = live_manifest_take(s, std::move(message.body));
        co_await std::move(take);
    } else if (message.kind == "pics") {
        auto take = live_pics_list_take(s, std::move(message.body));
        co_await std::move(take);
    } else if (message.kind == "want_pics") {
        auto serve = live_pics_serve(s, std::move(message.body));
        co_await std::move(serve);
    } else if (message.kind == "pic") {
        auto take = live_pic_take(s, std::move(message.body));
        co_await std::move(take);
    } else {
        // An unknown kind ends the session: the error passes through live_exchange and
        // live_session_run turns it into the ending.
        throw Error("The other device sent a " + message.kind + " record in a live session.");
    }
}

core::Task<void> live_exchange(LivePtr s, PeerKnown known) {
    auto start_read = s->sv.rt.run_blocking([s] { return live_start_read(s->sv); });
    LiveStart start = co_await std::move(start_read);
    s->data_dir = start.data_dir;
    s->has_settings = start.has_settings;
    s->vault_uuid = start.vault_uuid;
    // This has to come before the handshake, which moves start.identity away while ApplyCtx still
    // needs its id.
    s->apply.emplace(ApplyCtx{start.data_dir, start.identity.id, s->sv.db, s->sv.vault, s->sv.images,
                              s->sv.locks.of(start.data_dir), &s->sv.state.pics});

    auto handshake = peer_session_start(s->link, std::move(start.keys), std::move(start.identity));
    const PeerInfo peer = co_await std::move(handshake);
    s->peer = peer.device;
    auto name_read = s->sv.rt.run_blocking([s] { return live_roster_name(s->sv, s->peer); });
    const std::string name = co_await std::move(name_read);
    if (known) known(s->peer, name);
    live_event(s->sv.events, "sync://direct");
    // Opened before the manifest goes out, so that a save made while the manifest is being sent
    // has an inbox to land in and the first turn's drain can pick it up.
    s->inbox = s->sv.state.live_channels.open(s->sv.db);
    // A save ends the turn's wait for the peer, so it goes out at once.
    s->inbox->on_put(s->link->link->waker());

    auto manifest = live_manifest_send(s);
    co_await std::move(manifest);
    auto offer = live_pics_offer(s);
    co_await std::move(offer);
    // Both times start at the present, as a default time_point would make the first comparison
    // with them meaningless.
    s->retry_at = s->sv.clock.steady();
    s->pics_asked_at = s->retry_at;

    // Each turn sends what was saved here, looks at the stop flag, retries held items, asks for
    // pictures and then takes at most one message.
    for (;;) {
        auto saves = live_saves_drain(s);
        // Looked at after the drain, so saves already waiting still get their turn before the
        // session ends.
        co_await std::move(saves);
        // The program closing ends the session as its owner's stop does.
        if (s->stop->load() || s->sv.rt.stopping()) co_return;
        live_held_retry(*s);
        auto ask = live_pics_request(s);
        co_await std::move(ask);
        std::optional<LiveMessage> message;
        // Messages an earlier step took from the link and set aside arrived first, so they are
        // handled before anything newer is read.
        if (!s->queue.empty()) {
            message = std::move(s->queue.front());
            s->queue.pop_front();
        } else {
            // With the default turn of 25 ms, a silent peer lets the loop come round about 40
            // times a second, which bounds how late a stop or an expired picture request is
            // noticed.
            auto next = live_next_message(s, s->sv.turn);
            message = co_await std::move(next);
        }
        if (!message) continue;
        if (message->end) co_return;
        auto take = live_message_take(s, std::move(*message));
        co_await std::move(take);
    }
}

}  // namespace

// A std::exception from the exchange does not reach the caller; it becomes the LiveEnd. The
// clean-up below stands after the handler and not in it, since it has to co_await and must run for
// both endings.
core::Task<LiveEnd> live_session_run(LiveServices sv, std::unique_ptr<PeerLink> link, LiveStop stop, PeerKnown known) {
    // The loop and the storage guard read the flag through this pointer without a check, so a
    // caller that passes none gets a flag that stays false.
    if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
    auto s = std::make_shared<LiveSession>(std::move(sv), std::move(stop));
    s->link = std::make_shared<PeerSession>(PeerServices{s->sv.rt, s->sv.db, s->sv.vault, s->sv.state.devices},
                                            std::move(link));
    s->sv.state.live_sessions.fetch_add(1);
    LiveEnd end;
    try {
        auto exchange = live_exchange(s, std::move(known));
        co_await std::move(exchange);
        end.problems = s->problems;
    } catch (const std::exception& e) {
        end = live_end_failed(e);
    }
    // What this peer still owed no longer counts once the session is over, and the page is told so
    // that its progress does not keep waiting for it.
    if (s->manifest_sent) {
        s->sv.state.live_pending.drop(s->peer);
        live_progress(*s);
    }
    s->inbox.reset();
    auto seen = peer_session_end(s->link);
    co_await std::move(seen);
    s->sv.state.live_sessions.fetch_sub(1);
    co_return end;
}

}  // namespace ovik::sync
