// A synced change end to end over the direct link: a chat of about 20 MB saved on one device
// (the page's vode_save), timed from the save's answer to the other device's live session
// telling its page `sync://applied` for it. Both devices are libraries in this process with a
// live session between them over loopback QUIC, so the floor is in one process too: the same
// number of bytes in one framed record over GnuTLS TLS 1.3 on a loopback TCP socket, with the
// cipher the QUIC handshake picks (the direct link benchmark's floor), measured in the same run
// in turns with ours. Prints "sync of a 20 MB chat: X ms, TLS 1.3 over TCP of N bytes: Y ms,
// ratio: Z (goal >= 0.3)" on the medians of the rounds.
// Then the receiver's apply alone, with the sessions stopped: a new version of the chat as its
// push's plaintext arrives (raw DEFLATE level 1), inflated, parsed and applied to the other
// library, against its floor, the same bytes inflated, parsed, sealed under the vault key,
// written and flushed once. Prints "apply of a 20 MB chat push: X ms, floor ...: Y ms, ratio:
// X/Y (goal <= 2)" on the medians of rounds taken in turns.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "core/json_strict.hpp"
#include "direct_link/direct_link_bench.hpp"
#include "ipc/event_sink.hpp"
#include "storage/vode_save.hpp"
#include "support/live_device.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/apply/apply.hpp"
#include "sync/ledger/canonical_text.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/live_library_fixture.hpp"
#include "sync/notes/entry_record.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/records/sync_record.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChatBytes = std::size_t{20} << 20;
constexpr double kGoal = 0.3;
constexpr double kApplyGoal = 2;
const std::string kChat = "chat";

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::atoi(v) : fallback;
}

// A chat of about `bytes`: turns of about 1 KiB of letters, so that it compresses as text does,
// not as a run of one byte; `round` changes its title, so each save is a new version.
std::string chat_text(std::size_t bytes, int round) {
    std::string text = R"({"id":"chat","card_id":"card","title":"Bench )" + std::to_string(round) + R"(","messages":[)";
    std::uint32_t x = 2'463'534'242u;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        std::string words(1000, ' ');
        for (std::size_t j = 0; j < words.size(); ++j) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            if (x % 7 != 0) words[j] = static_cast<char>('a' + x % 26);
        }
        if (i) text += ',';
        text += nlohmann::json{{"role", i % 2 ? "assistant" : "user"}, {"content", words}, {"at", 1700000000000 + i}}.dump();
    }
    return text + "]}";
}

// Each time the page was told the chat was applied here.
struct Applied : ipc::EventSink {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> at;

    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        if (event != "sync://applied" || !payload.is_array()) return;
        const auto now = Clock::now();
        bool ours = false;
        for (const auto& item : payload)
            ours = ours || (item.is_array() && item.size() == 2 && item[0] == "vode" && item[1] == kChat);
        if (!ours) return;
        {
            std::lock_guard lock(mu);
            at.push_back(now);
        }
        cv.notify_all();
    }
    void emit_to(const std::string&, const std::string&, const ipc::EventPayload&) override {}

    // When the `n`th application (from 1) was told, waiting up to `limit`.
    Clock::time_point wait(std::size_t n, std::chrono::seconds limit) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return at.size() >= n; }))
            throw std::runtime_error("the chat did not reach the other device");
        return at[n - 1];
    }
};

template <class Pred>
void eventually(Pred pred, std::chrono::seconds limit, const char* what) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) throw std::runtime_error(what);
        std::this_thread::sleep_for(5ms);
    }
}

// The plaintext of the push that carries the chat's current version on `from`, as the live
// session writes it, compressed as a record's payload is.
core::Bytes push_payload(test::LiveLibrary& from) {
    const auto row = sync::sync_items_read(from.db, "vode", kChat);
    const auto text = sync::sync_item_load_text(from.db, from.v.vault, "vode", kChat);
    if (!row || !text || row->entry.hash != sync::content_hash_of_text(text->canonical))
        throw std::runtime_error("the chat's version is not recorded");
    const std::string push = R"({"entry":)" + sync::entry_to_json(row->entry).dump() + R"(,"body":)" + text->canonical +
                             R"(,"times":null})";
    auto packed = sync::record_deflate_piece({}, core::as_bytes(push), true);
    if (!packed) throw std::runtime_error("the push could not be compressed");
    return std::move(*packed);
}

// The receiver's side of one push: inflated, parsed and applied, as its live session does.
void apply_push(test::LiveLibrary& to, const core::Bytes& payload) {
    const core::Bytes plain = sync::record_inflate(payload);
    nlohmann::json push = core::json_read_strict(core::json_text(plain));
    sync::Incoming in;
    in.entry = sync::entry_take(push.at("entry"));
    in.body = std::move(push.at("body"));
    const sync::ApplyCtx ctx{to.root.get(), to.id.id, to.db, to.v.vault, to.images, to.locks.of(to.root.get()),
                             &to.state.pics};
    const auto out = sync::apply_entries(ctx, sync::settings_table_exists(to.db), {std::move(in)});
    if (out.written != 1 || !out.skipped.empty()) throw std::runtime_error("the chat was not applied");
}

// The floor of that: the same bytes inflated, parsed, sealed, written and flushed once.
void apply_floor(test::LiveLibrary& to, const core::Bytes& payload) {
    const core::Bytes plain = sync::record_inflate(payload);
    const nlohmann::json push = core::json_read_strict(core::json_text(plain));
    if (!push.is_object()) throw std::runtime_error("the push does not parse");
    const core::Bytes sealed = vault::seal_with_vault_key(to.v.vault, plain);
    const std::string path = (std::filesystem::path(to.v.dir.path()) / "floor.blob").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, sealed.data(), sealed.size()) == static_cast<ssize_t>(sealed.size()) &&
                         ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!written) throw std::runtime_error("the floor's file could not be written");
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rounds = env_int("OVIK_BENCH_ROUNDS", 3);
    std::vector<double> ours, floors, applies, apply_floors;
    std::size_t bytes = 0;
    core::Runtime rt;
    {
        test::LiveLibrary a, b;
        sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
        test::live_group_join(a, b, "Laptop");
        a.save(test::card("card", "Card"));

        Applied applied;
        bench::LiveDevice da(rt, a), db(rt, b);
        db.events = &applied;
        rt.spawn("bench accept", sync::direct_accept_loop(db.ctx(rt), db.ep));
        rt.spawn("bench dial", sync::direct_dial(da.ctx(rt), da.ep,
                                                 sync::PeerAddr{db.ep->id(), {{boost::asio::ip::make_address("127.0.0.1"), db.ep->port()}}},
                                                 b.id.id));
        eventually([&] { return a.copied(b) && b.copied(a); }, 20s, "the first copy did not finish");
        bench::TlsFloor tls(rt);

        // The first round warms both up.
        for (int i = -1; i < rounds; ++i) {
            const std::string text = chat_text(kChatBytes, i + 1);
            bytes = text.size();
            const auto record = bench::record_of(bytes);
            const auto f0 = Clock::now();
            tls.transfer(record, 1);
            const double floor_ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();

            storage::vode_save(a.root, a.v.vault, a.db, text);
            const auto saved = Clock::now();
            const auto arrived = applied.wait(static_cast<std::size_t>(i + 2), 120s);
            if (i < 0) continue;
            ours.push_back(std::chrono::duration<double, std::milli>(arrived - saved).count());
            floors.push_back(floor_ms);
        }
        if (b.count("SELECT COUNT(*) FROM chats WHERE id='chat'") != 1) throw std::runtime_error("the chat is not on the other device");
        sync::direct_sessions_stop_all(da.tables);
        sync::direct_sessions_stop_all(db.tables);
        rt.wait(da.ep->close(500ms));
        rt.wait(db.ep->close(500ms));
        rt.shutdown();

        // The first round warms both up.
        for (int i = -1; i < rounds; ++i) {
            storage::vode_save(a.root, a.v.vault, a.db, chat_text(kChatBytes, 1000 + i));
            const core::Bytes payload = push_payload(a);
            const auto f0 = Clock::now();
            apply_floor(b, payload);
            const auto a0 = Clock::now();
            apply_push(b, payload);
            const auto a1 = Clock::now();
            if (i < 0) continue;
            apply_floors.push_back(std::chrono::duration<double, std::milli>(a0 - f0).count());
            applies.push_back(std::chrono::duration<double, std::milli>(a1 - a0).count());
        }
    }
    const double o = median(ours), f = median(floors);
    std::printf("sync of a %.0f MB chat over the direct link, save answered to applied there: %.0f ms, TLS 1.3 over TCP of %zu bytes: %.1f ms, ratio: %.3f (goal >= %.1f)\n",
                static_cast<double>(bytes) / 1e6, o, bytes, f, f / o, kGoal);
    const double ap = median(applies), af = median(apply_floors);
    std::printf("apply of a %.0f MB chat push (inflate, parse, merge, write, commit): %.0f ms, floor (the same bytes inflated, parsed, sealed, written and flushed once): %.0f ms, ratio: %.2f (goal <= %.0f)\n",
                static_cast<double>(bytes) / 1e6, ap, af, ap / af, kApplyGoal);
    return f / o >= kGoal && ap / af <= kApplyGoal ? 0 : 1;
}
