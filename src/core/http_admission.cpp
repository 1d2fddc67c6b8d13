/*
 * Shares a limited number of connection slots among untrusted addresses and trusted parties.
 * arrive() enters a connection as served or, when no untrusted slot fits, as overflow with a
 * deadline. The ticket it returns reports request heads and busy periods, and removes the entry
 * when destroyed. A head can name the party and move an overflow connection to a served slot, if
 * need be by cutting another one. The entries are guarded by mu_, and the close callbacks run
 * after it is released.
 */
#include "core/http_admission.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/steady_timer.hpp>

namespace ovik::core {

namespace net = boost::asio;

AdmissionTicket::~AdmissionTicket() { owner_->leave(id_); }

bool AdmissionTicket::head(const HttpRequest& req) {
    std::optional<std::string> party;
    // Runs before the lock is taken. With no `trusted` rule the party stays empty and the
    // connection counts as untrusted.
    if (owner_->rules_.trusted) party = owner_->rules_.trusted(req);
    return owner_->head(id_, party);
}

void AdmissionTicket::busy(bool answering) { owner_->busy(id_, answering); }

std::size_t ConnAdmission::count(const std::function<bool(const Entry&)>& which) const {
    std::size_t n = 0;
    // A cut entry frees its slot at once, though it stays in the table until its ticket is
    // destroyed.
    for (const auto& [id, e] : entries_) n += !e.cut && which(e);
    return n;
}

bool ConnAdmission::fits_untrusted(const std::string& address) const {
    const std::size_t cap = rules_.max_connections;
    // min() keeps the subtraction from wrapping: 100 slots with 10 reserved leave 90 for untrusted
    // connections, and with 120 reserved they leave 0.
    const std::size_t shared = cap - std::min(rules_.reserved, cap);
    const std::size_t served = count([](const Entry& e) { return !e.overflow; });
    const std::size_t untrusted = count([](const Entry& e) { return !e.overflow && !e.party; });
    const std::size_t here = count([&](const Entry& e) { return !e.overflow && !e.party && e.address == address; });
    return served < cap && untrusted < shared && here < rules_.max_per_address;
}

// Needs mu_ held. The callback is returned, not run, because a ticket destroyed from within it
// would lock mu_ again in leave(). Moving it out also means it is handed over at most once.
std::function<void()> ConnAdmission::take_cut(Entries::iterator it) {
    it->second.cut = true;
    return std::exchange(it->second.close, {});
}

// The served connection that gives way to `newcomer`, or end(): an untrusted one for a
// trusted newcomer; else one of its own kind whose owner holds at least two more connections.
ConnAdmission::Entries::iterator ConnAdmission::give_way_for(std::uint64_t id, const Entry& newcomer) {
    std::map<std::string, std::size_t> by_address, by_party;
    for (const auto& [key, e] : entries_) {
        if (e.cut || e.overflow || key == id) continue;
        if (e.party) ++by_party[*e.party];
        else ++by_address[e.address];
    }
    auto owned = [&](const Entry& e) { return e.party ? by_party[*e.party] : by_address[e.address]; };
    const std::size_t mine = owned(newcomer);
    auto best = entries_.end();
    std::tuple<bool, std::size_t, std::uint64_t> best_rank{};
    // Untrusted connections are tried first; trusted ones are looked at just for a trusted
    // newcomer that found no untrusted one.
    for (int pass = 0; pass < 2 && best == entries_.end(); ++pass) {
        const bool trusted_pass = pass == 1;
        if (trusted_pass && !newcomer.party) break;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            const Entry& e = it->second;
            if (e.cut || e.overflow || it->first == id || e.party.has_value() != trusted_pass) continue;
            // Where the counts decide, a newcomer whose owner has 1 other connection may displace
            // one of an owner with 3, but not with 2, which would merely swap the two counts.
            const std::size_t theirs = owned(e);
            // A trusted newcomer takes any untrusted slot; otherwise only a crowded owner's.
            const bool fair = (newcomer.party && !e.party) || theirs > mine + 1;
            if (!fair) continue;
            // Waiting first, then the most crowded owner, then the oldest.
            const auto rank = std::make_tuple(e.busy, std::numeric_limits<std::size_t>::max() - theirs, it->first);
            if (best == entries_.end() || rank < best_rank) {
                best = it;
                best_rank = rank;
            }
        }
    }
    return best;
}

std::shared_ptr<AdmissionTicket> ConnAdmission::arrive(const std::string& address, const IoStrand& strand, std::function<void()> cut) {
    std::function<void()> evicted;
    std::uint64_t id = 0;
    bool overflow = false;
    {
        std::lock_guard lock(mu_);
        id = next_++;
        Entry e{address, std::nullopt, false, false, false, std::move(cut)};
        if (!fits_untrusted(address)) {
            std::map<std::string, std::size_t> waiting;
            for (const auto& [key, x] : entries_)
                if (!x.cut && x.overflow) ++waiting[x.address];
            std::size_t in_overflow = 0;
            for (const auto& [a, n] : waiting) in_overflow += n;
            if (in_overflow >= rules_.overflow) {
                // Full: the oldest arrival of the address with the most of them makes room,
                // the newcomer's own among those with as many.
                std::size_t most = 0;
                for (const auto& [a, n] : waiting) most = std::max(most, n);
                auto victim = entries_.end();
                for (auto it = entries_.begin(); it != entries_.end() && most > 0; ++it) {
                    const Entry& x = it->second;
                    if (x.cut || !x.overflow || waiting[x.address] != most) continue;
                    if (victim == entries_.end()) victim = it;
                    // With A and B at 2 waiting each, a newcomer from B displaces B's oldest even
                    // if A has an older one; a newcomer from C displaces the oldest of both.
                    if (waiting[address] == most && x.address != address) continue;
                    victim = it;
                    break;
                }
                // Reached when the overflow allows no places, so no one is waiting who could give
                // way.
                if (victim == entries_.end()) return nullptr;
                evicted = take_cut(victim);
            }
            e.overflow = true;
            overflow = true;
        }
        entries_.emplace(id, std::move(e));
    }
    if (evicted) evicted();
    auto ticket = std::make_shared<AdmissionTicket>(shared_from_this(), id);
    if (overflow) {
        auto timer = std::make_shared<net::steady_timer>(strand, rules_.overflow_timeout);
        // The handler keeps the timer alive by holding it, but holds the table only weakly.
        timer->async_wait([weak = weak_from_this(), id, timer](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto me = weak.lock()) me->overflow_expired(id);
        });
    }
    return ticket;
}

bool ConnAdmission::head(std::uint64_t id, const std::optional<std::string>& party) {
    std::function<void()> evicted;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.cut) return false;
        Entry& e = it->second;
        // The first party found stays for the life of the connection; later heads do not change
        // it.
        if (!e.party) e.party = party;
        if (!e.overflow) return true;
        const std::size_t served = count([](const Entry& x) { return !x.overflow; });
        const bool room = e.party ? served < rules_.max_connections : fits_untrusted(e.address);
        if (!room) {
            // An untrusted address already at its own cap may not displace anyone, or it would go
            // over that cap.
            const bool capped = !e.party && count([&](const Entry& x) {
                                                return !x.overflow && !x.party && x.address == e.address;
                                            }) >= rules_.max_per_address;
            auto victim = capped ? entries_.end() : give_way_for(id, e);
            if (victim == entries_.end()) {
                // The entry is marked but its `close` is not called: the false result tells the
                // caller to end the connection.
                e.cut = true;
                return false;
            }
            evicted = take_cut(victim);
        }
        // A victim was cut under this same lock, so taking its place does not raise the number
        // served.
        e.overflow = false;
    }
    if (evicted) evicted();
    return true;
}

void ConnAdmission::busy(std::uint64_t id, bool answering) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.busy = answering;
}

void ConnAdmission::leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

void ConnAdmission::overflow_expired(std::uint64_t id) {
    std::function<void()> cut;
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        // If a head has since won the connection a served slot, or it was cut or left, the
        // deadline has nothing to do.
        if (it == entries_.end() || it->second.cut || !it->second.overflow) return;
        cut = take_cut(it);
    }
    if (cut) cut();
}

std::size_t ConnAdmission::served() const {
    std::lock_guard lock(mu_);
    return count([](const Entry& e) { return !e.overflow; });
}

}  // namespace ovik::core
