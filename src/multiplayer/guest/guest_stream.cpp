/*
 * Keeps a guest connected to its host and passes the host's views and states to the page as
 * events. stream_start spawns one task, whose run() tries the session's addresses in passes and
 * waits longer between passes that fail. Each attempt() opens the stream, feeds the received
 * pieces through SseBuffer and merge_view, and raises every merged view through tagged(). Its
 * outcome decides whether run() tries the next address, waits for a new pass or ends. A stop of
 * the session or of the runtime ends the task without a further event.
 */
#include "multiplayer/guest/guest_stream.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "multiplayer/guest/guest_http.hpp"
#include "multiplayer/guest/guest_merge.hpp"
#include "multiplayer/guest/guest_words.hpp"
#include "multiplayer/relay/relay.hpp"

namespace ovik::multiplayer {

namespace {

namespace net = boost::asio;
using Json = nlohmann::json;

// Owned by the running task through a shared_ptr. `current` and `last` are shared with MpGuest, so
// they are touched only under their own locks.
struct Stream {
    StreamEnv env;
    GuestSession session;
    std::shared_ptr<CurrentAddr> current;
    std::shared_ptr<LastRecord> last;
    std::stop_token stop;

    bool ended() const { return stop.stop_requested() || env.http->runtime().stopping(); }

    // Records the payload, adds the fingerprint, raises the event.
    void tagged(const std::string& name, const Json& payload) {
        {
            // The record is written before the stop check, and the lock is released before the
            // event is raised, so a slow receiver does not hold up MpGuest::last().
            std::lock_guard lock(last->mu);
            if (name == "mp-guest://view") last->view = payload.get<std::string>();
            else last->state = payload;
        }
        if (ended()) return;
        ipc::EventPayload sent;
        if (name == "mp-guest://view") {
            sent = ipc::EventPayload{{"fp", session.fp}, {"view", payload}};
        } else {
            sent = ipc::EventPayload(payload);  // the host's state as it came, the fingerprint last
            if (sent.is_object()) sent["fp"] = session.fp;
        }
        try {
            env.events->emit(name, sent);
        } catch (const std::exception&) {
            // A window that cannot take the event misses it.
        }
    }
    void state(Json s) { tagged("mp-guest://state", s); }

    // Waits for `d`, using the environment's own sleep when one is set. Otherwise either stop
    // cancels the timer; redirect_error turns that into a normal return, so the caller must check
    // ended() afterwards.
    core::Task<void> sleep(std::chrono::seconds d) {
        if (env.timing.sleep) {
            auto task = env.timing.sleep(d);
            co_await std::move(task);
            co_return;
        }
        auto ex = co_await net::this_coro::executor;
        net::steady_timer timer(ex, d);
        core::CancelOnStop on_abort(stop, ex, [&timer] { timer.cancel(); });
        core::CancelOnStop on_stop(env.http->runtime().stop_token(), ex, [&timer] { timer.cancel(); });
        boost::system::error_code ec;
        co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }

    // An attempt's outcome: a failure word, a final state, or a clean end of an open stream.
    struct Word {
        std::string word;
    };
    // Ends run() for good, with this state as the last one sent. A Word moves on to the next
    // address, and a Clean ends the pass.
    struct Final {
        std::string state;
    };
    struct Clean {};
    using Outcome = std::variant<Word, Final, Clean>;

    // One connection to one address, from dialling to its end. Events are raised along the way;
    // the return value says only how it ended.
    core::Task<Outcome> attempt(std::string addr) {
        state(Json{{"state", "connecting"}, {"addr", addr}});
        std::string dial;
        try {
            dial = env.tunnels->tunnel(env.http->runtime(), addr);
        } catch (const std::exception&) {
            co_return Word{relay_word(addr, "unreachable")};
        }
        core::HttpSpec spec = guest_spec(session.fp, "https://" + dial + "/mp/stream");
        spec.headers.emplace_back("Authorization", "Bearer " + session.token);
        core::HttpExchange ex(*env.http, std::move(spec), stop);
        auto describe = [&ex] {
            std::string out;
            for (const auto& c : ex.failure_causes()) out += c + "; ";
            return out;
        };
        const auto head = co_await ex.head();
        if (head == core::HttpExchange::Step::Aborted) co_return Word{"cancelled"};
        if (head != core::HttpExchange::Step::Ready) {
            // The word is worked out from the invite address, not from the dialled one, which may
            // be a tunnel's.
            auto word = relay_word(addr, transport_error_word(describe()));
            // A certificate that does not match the pin is final: run() does not go on to other
            // addresses or retry.
            if (word == "pin") co_return Final{"pin"};
            co_return Word{word};
        }
        // The host no longer accepts the seat's token, so trying again would not help.
        if (ex.status() == 401) co_return Final{"gone"};
        if (ex.status() < 200 || ex.status() > 299) {
            std::string body;
            bool complete = true;
            std::string piece;
            for (;;) {
                const auto step = co_await ex.next_piece(piece);
                if (step != core::HttpExchange::Step::Piece) {
                    complete = step == core::HttpExchange::Step::End;
                    break;
                }
                // A piece that would cross the limit is left out and the body is marked
                // incomplete, as it is when the read breaks off. guest_reply_error is told so
                // along with the status.
                if (body.size() + piece.size() > kRefusalBodyLimit) {
                    complete = false;
                    break;
                }
                body += piece;
            }
            auto word = guest_reply_error(ex.status(), body, complete);
            if (word == "pin") co_return Final{"pin"};
            co_return Word{word};
        }
        // Sent as soon as a success status arrives, before any view.
        state(Json{{"state", "online"}, {"addr", addr}});
        // Both are new for each connection, so a half-received event or kept messages from an
        // earlier connection cannot mix with this one's.
        SseBuffer buffer;
        MergeState merge;
        // Silence for too long counts as a read failure.
        std::atomic<bool> silent{false};
        net::steady_timer quiet(co_await net::this_coro::executor);
        auto arm = [&] {
            // Setting a new expiry cancels the wait in progress; its handler then runs with an
            // error code and returns without aborting. Each received piece arms the timer again,
            // even one that completes no event.
            quiet.expires_after(env.timing.silence);
            quiet.async_wait([&silent, &ex](const boost::system::error_code& ec) {
                if (ec) return;
                // Set before the abort, so that the Aborted step below can tell silence,
                // "unreachable", from a requested stop, "cancelled".
                silent = true;
                ex.abort();
            });
        };
        arm();
        std::string piece;
        for (;;) {
            const auto step = co_await ex.next_piece(piece);
            if (step == core::HttpExchange::Step::End) {
                quiet.cancel();
                co_return Clean{};
            }
            if (step == core::HttpExchange::Step::Aborted) {
                quiet.cancel();
                co_return Word{silent ? "unreachable" : "cancelled"};
            }
            if (step == core::HttpExchange::Step::Failed) {
                quiet.cancel();
                auto word = transport_error_word(describe());
                if (word == "pin") co_return Final{"pin"};
                co_return Word{word};
            }
            arm();
            // One event too large for the buffer gives this connection up; run() then goes on to
            // the next address.
            if (!buffer.append(piece)) {
                quiet.cancel();
                co_return Word{"error"};
            }
            // One piece may complete several events, so all of them are handled before the next
            // read; an unfinished rest stays in the buffer.
            while (auto event = buffer.next()) {
                if (event->stopped) {
                    quiet.cancel();
                    co_return Final{"stopped"};
                }
                // Events without data still armed the timer but carry no view. Data that
                // merge_view rejects is skipped as well, and the stream stays open.
                if (!event->data) continue;
                if (auto view = merge_view(merge, *event->data)) tagged("mp-guest://view", Json(std::move(*view)));
            }
        }
    }

    // Repeats passes over the addresses until a Final outcome or a stop. An empty list makes each
    // pass end at once with "unreachable".
    core::Task<void> run() {
        std::chrono::seconds backoff(1);
        for (;;) {
            std::string at;
            {
                std::lock_guard lock(current->mu);
                at = current->addr;
            }
            std::string last_word = "unreachable";
            // The address of the last cleanly ended stream comes first, then the others in invite
            // order: with A, B, C and B current, the pass is B, A, C.
            std::vector<std::string> pass;
            for (const auto& a : session.addrs)
                if (a == at) pass.push_back(a);
            for (const auto& a : session.addrs)
                if (a != at) pass.push_back(a);
            for (const auto& addr : pass) {
                auto task = attempt(addr);
                Outcome out = co_await std::move(task);
                // Checked before the outcome is read, so a stop is not reported as a failed
                // attempt.
                if (ended()) co_return;
                if (auto* f = std::get_if<Final>(&out)) {
                    state(Json{{"state", f->state}});
                    co_return;
                }
                if (std::holds_alternative<Clean>(out)) {
                    {
                        // Recorded when the stream has ended cleanly, so the next pass begins with
                        // the address that worked.
                        std::lock_guard lock(current->mu);
                        current->addr = addr;
                    }
                    backoff = std::chrono::seconds(1);
                    last_word = "dropped";
                    // The rest of the pass is skipped: after a wait of one second the same address
                    // is tried first again.
                    break;
                }
                last_word = std::get<Word>(out).word;
            }
            state(Json{{"state", "retrying"}, {"code", last_word}, {"in", backoff.count()}});
            auto pause = sleep(backoff);
            co_await std::move(pause);
            if (ended()) co_return;
            // Without a clean end the waits run 1, 2, 4, 8, 16 and then 30 seconds, since 32 is
            // cut to 30. The doubling comes after the wait, so the state sent above names the wait
            // actually made.
            backoff = std::min(backoff * 2, std::chrono::seconds(30));
        }
    }
};

}  // namespace

void stream_start(StreamEnv env, GuestSession session, MpGuest::Started shares) {
    auto stream = std::make_shared<Stream>(Stream{std::move(env), std::move(session), std::move(shares.current),
                                                  std::move(shares.last), std::move(shares.stop)});
    core::Runtime& rt = stream->env.http->runtime();
    // The strand runs the task's steps one at a time. The stream is passed as a parameter, not
    // captured, because parameters are kept in the coroutine's frame while a capture would live
    // only as long as the lambda object.
    rt.spawn_on(rt.make_strand(), "multiplayer guest stream", [](std::shared_ptr<Stream> s) -> core::Task<void> {
        auto task = s->run();
        co_await std::move(task);
    }(stream));
}

}  // namespace ovik::multiplayer
