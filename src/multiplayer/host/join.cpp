// The only road into a hosted table: a join offer with an invite's secret, held open until
// the host page answers it.
#include "core/error.hpp"
#include "multiplayer/host/host_ops.hpp"
#include "multiplayer/host/persona.hpp"
#include "multiplayer/host/routes.hpp"
#include "multiplayer/host/secrets.hpp"
#include "core/pin_backoff.hpp"

namespace ovik::multiplayer {

namespace {

// Withdraws the offer when its request ends, however it ends (answered, timed out, or
// dropped because the guest's connection closed).
struct JoinGuard {
    std::string offer;
    std::shared_ptr<HostState> s;
    JoinGuard(std::string o, std::shared_ptr<HostState> st) : offer(std::move(o)), s(std::move(st)) {}
    JoinGuard(const JoinGuard&) = delete;
    JoinGuard& operator=(const JoinGuard&) = delete;
    // Locks `mu` itself, so a guard must never be destroyed while its own thread holds that lock.
    ~JoinGuard() {
        std::lock_guard lock(s->mu);
        const auto before = s->pending.size();
        std::erase_if(s->pending, [&](const JoinOffer& o) { return o.id == offer; });
        s->join_waiters.erase(offer);
        // After `host_answer` the offer is already gone, so no second change event is sent.
        if (s->pending.size() != before) s->changed_locked();
    }
};

HttpReply err(unsigned status, const char* word) { return core::error_reply(status, word); }

}  // namespace

// Checks the request and files an offer under the lock, then waits with the lock released until
// `host_answer` sends through the matching entry in `join_waiters`.
core::Task<HttpReply> route_join(std::shared_ptr<HostState> s, HttpRequest req) {
    if (req.body_too_long) co_return err(413, "too_long");
    auto doc = raw_json(req.body);
    if (!doc) co_return err(400, "bad_request");
    JoinBody body;
    try {
        body = ipc::ArgDecoder<JoinBody>::decode(*doc);
    } catch (const std::exception&) {
        co_return err(400, "bad_request");
    }
    const std::string offer_id = random_token(12);
    // Declared outside the locked block so that the wait can begin after `mu` is released.
    std::optional<OneShot<JoinAnswer>::Receiver> receiver;
    {
        std::lock_guard lock(s->mu);
        const std::uint64_t now = s->now_secs();
        // Attempts during the wait are turned away before the secret is looked at, and don't raise
        // the failure count.
        if (now < s->join_wait_until) co_return err(429, "slow_down");
        const std::string hash = secret_hash(body.secret);
        const Invite* invite = nullptr;
        for (const auto& inv : s->invites) {
            if (inv.hash.empty() || inv.hash.size() != hash.size()) continue;
            if (!equal_all_bytes(inv.hash, hash)) continue;
            if (!(now < inv.expires)) continue;
            bool held = false;
            // An invite already behind a pending offer is skipped, so one invite carries one offer
            // at a time.
            for (const auto& o : s->pending) held |= o.invite_id == inv.id;
            if (held) continue;
            invite = &inv;
            break;
        }
        if (invite == nullptr) {
            // Stops at the maximum; wrapping to zero would restart the backoff.
            s->join_failures = s->join_failures == UINT32_MAX ? UINT32_MAX : s->join_failures + 1;
            s->join_wait_until = now + core::pin_backoff_secs(s->join_failures);
            co_return err(403, "refused");
        }
        // A matching invite clears the count even if the persona or the seats stop the offer
        // below.
        s->join_failures = 0;
        auto clean = mp_persona_sanitize(std::move(body.persona));
        if (auto* word = std::get_if<std::string>(&clean)) co_return core::error_reply(400, *word);
        Persona persona = std::get<Persona>(std::move(clean));
        if (s->guests.size() >= s->seats) {
            // With every seat taken, an offer still goes through if some guest is offline, because
            // the host can hand that guest's seat to the newcomer.
            bool all_online = true;
            for (const auto& g : s->guests) all_online &= s->online_locked(g.id);
            if (all_online) co_return err(409, "full");
        }
        if (s->pending.size() >= 4) co_return err(409, "busy");
        auto [sender, rx] = OneShot<JoinAnswer>::make(s->runtime().io_executor());
        s->join_waiters.emplace(offer_id, std::move(sender));
        // Braced initialisers run left to right, so name and avatar are read before the persona is
        // moved. `invite` points into `invites` and is valid only under this lock.
        s->pending.push_back({offer_id, persona.name, persona.avatar, client_ip_text(req.peer), invite->id, std::move(persona)});
        s->changed_locked();
        receiver.emplace(std::move(rx));
    }
    // Created after the locked block ends, since its destructor takes `mu`.
    JoinGuard guard(offer_id, s);
    auto wait = receiver->receive(s->env().timeouts.join);
    auto answer = co_await std::move(wait);
    if (!answer) co_return err(408, "timeout");
    if (answer->seat)
        co_return core::json_reply(core::no_store_headers(),
                                     Json{{"player", answer->seat->first}, {"token", answer->seat->second}});
    if (answer->word == "full") co_return err(409, "full");
    co_return core::error_reply(403, answer->word);
}

void host_answer(HostState& s, const std::string& offer_id, bool allow, const std::optional<std::string>& seat) {
    std::lock_guard lock(s.mu);
    auto it = std::find_if(s.pending.begin(), s.pending.end(), [&](const JoinOffer& o) { return o.id == offer_id; });
    if (it == s.pending.end()) throw Error("cancelled");
    JoinOffer offer = std::move(*it);
    s.pending.erase(it);
    // The invite is spent by the answer, whether the host allows or denies it.
    std::erase_if(s.invites, [&](const Invite& i) { return i.id == offer.invite_id; });

    JoinAnswer answer;
    bool decided = false;
    // Naming an offline guest's seat hands that seat over. An online guest's seat is left alone,
    // and the offer is treated as a new guest below.
    if (seat && !s.online_locked(*seat)) {
        if (Guest* g = s.guest_locked(*seat)) {
            decided = true;
            if (!allow) {
                answer.word = "denied";
            } else {
                std::string token = random_token(32);
                // Replacing the hash means the seat's previous token no longer matches; the id
                // stays the same.
                g->token_hash = secret_hash(token);
                g->persona = offer.persona;
                answer.seat = std::pair{g->id, std::move(token)};
            }
        }
    }
    if (!decided) {
        if (!allow) {
            answer.word = "denied";
        } else if (s.guests.size() >= s.seats) {
            answer.word = "full";
        } else {
            std::string id;
            // The wished id is used only if it has 1 to 64 bytes, isn't taken and isn't "host",
            // the id under which the host's own vote is looked up. Otherwise a random id is drawn.
            if (seat && !seat->empty() && seat->size() <= 64 && *seat != "host" && s.guest_locked(*seat) == nullptr)
                id = *seat;
            else
                id = random_token(9);
            std::string token = random_token(32);
            s.guests.push_back({id, secret_hash(token), offer.persona});
            answer.seat = std::pair{id, std::move(token)};
        }
    }
    // Read before `answer` is moved into the sender.
    const bool full = !answer.seat && answer.word == "full";
    if (auto w = s.join_waiters.find(offer_id); w != s.join_waiters.end()) {
        // The sender is moved out first because erasing the entry would destroy it.
        auto sender = std::move(w->second);
        s.join_waiters.erase(w);
        sender.send(std::move(answer));
    }
    s.changed_locked();
    // Thrown last, so the guest has its answer and the page its event before the host's command
    // fails.
    if (full) throw Error("full");
}

}  // namespace ovik::multiplayer
