/*
 * Holds what the guest's commands and its stream task share: the live session, the abort of the
 * latest join and the pending request. Each of the three has its own mutex. connect() swaps in a
 * new session and hands the stream task its shares and stop token; disconnect() and seat_end()
 * take the session out again, then stop its stream and its pending request. The other seat methods
 * act only when both fingerprint and token match the live session.
 */
#include "multiplayer/guest/guest_state.hpp"

namespace ovik::multiplayer {

std::string seat_key(std::string_view fp, std::string_view token) {
    std::string key(fp);
    key += ':';
    key += token;
    return key;
}

MpGuest::Started MpGuest::connect(const GuestSession& session) {
    Live next;
    next.session = session;
    next.current = std::make_shared<CurrentAddr>();
    next.current->addr = session.addrs.empty() ? std::string() : session.addrs.front();
    next.last = std::make_shared<LastRecord>();
    next.last->state = nlohmann::json{{"state", "connecting"}};
    // Copied out before `next` is moved into `live_`; the caller's shares and token refer to the
    // same objects as the live session's.
    Started out{next.current, next.last, next.stream.get_token()};
    std::lock_guard lock(live_mu_);
    if (live_) live_->stream.request_stop();
    live_ = std::move(next);
    return out;
}

// Check and removal happen under one lock, so a session that connect() puts in meanwhile is not
// ended by mistake. A null `token` matches any token.
std::optional<MpGuest::Live> MpGuest::take_if(const std::string& fp, const std::string* token) {
    std::lock_guard lock(live_mu_);
    if (!live_ || live_->session.fp != fp || (token && live_->session.token != *token)) return std::nullopt;
    std::optional<Live> out = std::move(live_);
    // Moving from an optional leaves it engaged, so it must be reset to count as empty.
    live_.reset();
    return out;
}

void MpGuest::disconnect(const std::string& fp) {
    auto gone = take_if(fp, nullptr);
    if (!gone) return;
    gone->stream.request_stop();
    pending_cancel(seat_key(gone->session.fp, gone->session.token));
}

void MpGuest::seat_end(const std::string& fp, const std::string& token) {
    auto gone = take_if(fp, &token);
    if (!gone) return;
    gone->stream.request_stop();
    pending_cancel(seat_key(fp, token));
}

std::optional<SeatSnapshot> MpGuest::seat(const std::string& fp, const std::string& token) {
    std::lock_guard lock(live_mu_);
    if (!live_ || live_->session.fp != fp || live_->session.token != token) return std::nullopt;
    SeatSnapshot snap{live_->session.addrs, live_->session.fp, live_->session.token, {}};
    // Taken inside live_mu_, as the record's lock is in last(). Keep this order, since the reverse
    // elsewhere could deadlock.
    std::lock_guard addr_lock(live_->current->mu);
    snap.current = live_->current->addr;
    return snap;
}

nlohmann::json MpGuest::last() const {
    std::lock_guard lock(live_mu_);
    if (!live_) return nullptr;
    std::lock_guard record_lock(live_->last->mu);
    // The view is passed on as a string of JSON text, or null before the first view.
    return nlohmann::json{{"fp", live_->session.fp},
                          {"token", live_->session.token},
                          {"view", live_->last->view ? nlohmann::json(*live_->last->view) : nlohmann::json(nullptr)},
                          {"state", live_->last->state}};
}

std::stop_token MpGuest::join_begin() {
    std::lock_guard lock(join_mu_);
    join_.emplace();
    return join_->get_token();
}

void MpGuest::join_cancel() {
    std::optional<std::stop_source> taken;
    {
        std::lock_guard lock(join_mu_);
        taken = std::move(join_);
        join_.reset();
    }
    // Requested after the lock is released, because request_stop() runs the registered callbacks
    // on this thread.
    if (taken) taken->request_stop();
}

std::stop_token MpGuest::pending_set(const std::string& key) {
    std::stop_source fresh;
    auto token = fresh.get_token();
    std::lock_guard lock(pending_mu_);
    if (pending_) pending_->second.request_stop();
    pending_.emplace(key, std::move(fresh));
    return token;
}

void MpGuest::pending_cancel(const std::string& key) {
    std::optional<std::stop_source> taken;
    {
        std::lock_guard lock(pending_mu_);
        // A request pending for another seat is left running.
        if (!pending_ || pending_->first != key) return;
        taken = std::move(pending_->second);
        pending_.reset();
    }
    taken->request_stop();
}

void MpGuest::typing_off_set(const std::string& fp, const std::string& token) {
    std::lock_guard lock(live_mu_);
    // The flag lives in the session, so a new connect(), even to the same seat, allows typing
    // again.
    if (live_ && live_->session.fp == fp && live_->session.token == token) live_->typing_off = true;
}

bool MpGuest::typing_allowed(const std::string& fp, const std::string& token) {
    std::lock_guard lock(live_mu_);
    return live_ && live_->session.fp == fp && live_->session.token == token && !live_->typing_off;
}

}  // namespace ovik::multiplayer
