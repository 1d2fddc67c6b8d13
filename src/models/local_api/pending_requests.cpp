#include "models/local_api/pending_requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "core/random.hpp"

namespace ovik::models {

bool PendingAnswer::finish(std::optional<LocalApiAnswer> answer) {
    {
        std::lock_guard lock(mutex_);
        if (done_) return false;
        done_ = true;
        answer_ = std::move(answer);
    }
    // On the waiter's strand: a wait not yet begun sees `done_` there first.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
}

void PendingAnswer::give(LocalApiAnswer answer) { finish(std::move(answer)); }

void PendingAnswer::drop() { finish(std::nullopt); }

core::Task<std::optional<LocalApiAnswer>> PendingAnswer::wait(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(mutex_);
        if (done_) co_return answer_;
    }
    timer_.expires_after(limit);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(mutex_);
    done_ = true;
    co_return answer_;
}

std::string PendingRequests::add(std::vector<std::uint8_t> body, std::shared_ptr<PendingAnswer> answer) {
    std::string id = core::random_token(16);
    std::lock_guard lock(mutex_);
    entries_[id] = Entry{std::move(body), std::move(answer)};
    return id;
}

std::vector<std::uint8_t> PendingRequests::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.body) throw Error("That request is gone.");
    auto body = std::move(*it->second.body);
    it->second.body.reset();
    return body;
}

void PendingRequests::reply(const std::string& id, LocalApiAnswer answer) {
    std::shared_ptr<PendingAnswer> waiting;
    {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(id);
        if (it == entries_.end()) return;
        waiting = std::move(it->second.answer);
        entries_.erase(it);
    }
    waiting->give(std::move(answer));
}

void PendingRequests::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
}

void PendingRequests::clear() {
    std::unordered_map<std::string, Entry> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(entries_);
    }
    for (auto& [id, entry] : gone) entry.answer->drop();
}

std::size_t PendingRequests::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace ovik::models
