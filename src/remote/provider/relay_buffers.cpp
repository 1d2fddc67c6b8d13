/*
 * Keeps relay replies in one map behind one mutex, each from open through append and finish until
 * it is released, evicted or swept. Append, finish, release and an eviction in open take the
 * buffer's notifier out under the lock and publish only after letting it go, so a woken reader can
 * take the lock at once. The pump and readers hold an id plus a serial, which stops an old handle
 * from touching a newer buffer under the same id. Once a save is claimed, save_state makes resume
 * and release leave the buffer to the desktop.
 */
#include "remote/provider/relay_buffers.hpp"

namespace ovik::remote {

namespace {

// Seconds since `then`; a clock that went back counts as none.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A null notifier is normal here: open passes one when it evicted nothing.
void publish(const std::shared_ptr<RelayNotifier>& n) {
    if (n) n->publish();
}

}  // namespace

bool relay_id_ok(std::string_view id) {
    if (id.size() < 32 || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

void RelayNotifier::subscribe(const std::shared_ptr<std::function<void()>>& waker) {
    std::lock_guard lock(mu_);
    // Wakers are held weakly, so a reader that went away leaves only an expired entry, dropped at
    // the next subscribe.
    std::erase_if(wakers_, [](const auto& w) { return w.expired(); });
    wakers_.push_back(waker);
}

void RelayNotifier::publish() {
    // Wakers are pinned under the lock but called outside it, so one may subscribe again without
    // deadlock and can't be destroyed while it runs.
    std::vector<std::shared_ptr<std::function<void()>>> live;
    {
        std::lock_guard lock(mu_);
        for (const auto& w : wakers_)
            if (auto f = w.lock()) live.push_back(std::move(f));
    }
    for (const auto& f : live) (*f)();
}

void RelayBuffers::sweep_locked(std::uint64_t now) {
    // An unfinished buffer never ages out. One finished at 1000 stays at 1899 and goes at 1900.
    std::erase_if(map_, [now](const auto& e) { return e.second.finished && since(now, e.second.finished_at) >= kRelayKeepSecs; });
}

RelayBuffer* RelayBuffers::find_locked(const RelayHandle& h) {
    auto it = map_.find(h.id);
    return it == map_.end() || it->second.serial != h.serial ? nullptr : &it->second;
}

std::optional<RelayHandle> RelayBuffers::open(const std::string& id, std::string content_type, unsigned status,
                                              std::optional<nlohmann::json> reply, std::uint64_t now) {
    std::shared_ptr<RelayNotifier> evicted;
    std::optional<RelayHandle> opened;
    {
        std::lock_guard lock(mu_);
        sweep_locked(now);
        if (map_.contains(id)) return std::nullopt;
        // When full, the buffer that finished earliest makes room; if all are still being filled,
        // the new one is refused rather than a running reply cut off.
        if (map_.size() >= kRelayMaxBuffers) {
            auto oldest = map_.end();
            for (auto it = map_.begin(); it != map_.end(); ++it)
                if (it->second.finished && (oldest == map_.end() || it->second.finished_at < oldest->second.finished_at)) oldest = it;
            if (oldest == map_.end()) return std::nullopt;
            evicted = oldest->second.notifier;
            map_.erase(oldest);
        }
        RelayBuffer b;
        b.content_type = std::move(content_type);
        b.reply = std::move(reply);
        b.status = status;
        // Serials start at 1, so a default handle with serial 0 matches no buffer.
        b.serial = next_serial_++;
        opened = RelayHandle{id, b.serial};
        map_.emplace(id, std::move(b));
    }
    publish(evicted);  // its readers find it gone
    return opened;
}

RelayBuffers::Append RelayBuffers::append(const RelayHandle& h, std::string_view bytes, std::uint64_t now) {
    std::shared_ptr<RelayNotifier> n;
    Append result = Append::Continue;
    {
        std::lock_guard lock(mu_);
        RelayBuffer* b = find_locked(h);
        if (!b || b->finished) return Append::Gone;
        // Checked before the bytes go in, so a piece that would cross the cap is dropped whole:
        // with 16,777,000 bytes held, a 300-byte piece passes 16,777,216 and none of it is kept.
        // What was stored stays readable, but without its tag it can't be claimed.
        if (b->data.size() + bytes.size() > kRelayMaxBytes) {
            b->finished = true;
            b->finished_at = now;
            b->reply.reset();
            result = Append::OverCap;
        } else {
            b->data.append(bytes);
        }
        n = b->notifier;
    }
    publish(n);
    return result;
}

void RelayBuffers::finish(const RelayHandle& h, bool ok, std::uint64_t now) {
    std::shared_ptr<RelayNotifier> n;
    {
        std::lock_guard lock(mu_);
        RelayBuffer* b = find_locked(h);
        // The first finish stands: a later one can't move finished_at or turn a failed reply into
        // a good one.
        if (!b || b->finished) return;
        b->finished = true;
        b->finished_at = now;
        if (!ok) b->reply.reset();
        n = b->notifier;
    }
    publish(n);
}

std::optional<std::pair<nlohmann::json, std::string>> RelayBuffers::claim_for_save(const RelayHandle& h, std::uint64_t now) {
    std::lock_guard lock(mu_);
    RelayBuffer* b = find_locked(h);
    // Test and claim share one lock, so two callers can't both get the reply. A buffer finished at
    // 1000 is refused at 1059 and claimed at 1060.
    if (!b || !b->finished || b->save_state != SaveState::None || b->status < 200 || b->status > 299 || !b->reply ||
        since(now, b->finished_at) < kRelaySaveAfterSecs)
        return std::nullopt;
    b->save_state = SaveState::Claimed;
    return std::pair{*b->reply, b->data};
}

void RelayBuffers::save_result(const RelayHandle& h, bool saved) {
    std::lock_guard lock(mu_);
    // A failed save reopens the buffer to resume and release; one that has gone meanwhile is
    // skipped.
    if (RelayBuffer* b = find_locked(h)) b->save_state = saved ? SaveState::Saved : SaveState::None;
}

RelayBuffers::ResumeLook RelayBuffers::resume(const std::string& id, std::uint64_t from, std::uint64_t now) {
    std::lock_guard lock(mu_);
    sweep_locked(now);
    auto it = map_.find(id);
    if (it == map_.end()) return {};
    const RelayBuffer& b = it->second;
    if (b.save_state != SaveState::None) return {Resume::Saved, {}, {}};
    // An offset equal to the size is valid: a phone holding all 500 of 500 bytes gets Ok, and read
    // then waits or reports the end.
    if (from > b.data.size()) return {Resume::BadOffset, {}, {}};
    return {Resume::Ok, {id, b.serial}, b.content_type};
}

void RelayBuffers::release(const std::string& id) {
    std::shared_ptr<RelayNotifier> n;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        // An unfinished buffer may be released too; its pump then gets Gone from the next append
        // and stops.
        if (it == map_.end() || it->second.save_state != SaveState::None) return;
        n = it->second.notifier;
        map_.erase(it);
    }
    publish(n);
}

RelayBuffers::Read RelayBuffers::read(const RelayHandle& h, std::size_t offset, const std::shared_ptr<std::function<void()>>& waker) {
    std::shared_ptr<RelayNotifier> n;
    {
        std::lock_guard lock(mu_);
        RelayBuffer* b = find_locked(h);
        if (!b) return {};
        n = b->notifier;
    }
    if (waker) n->subscribe(waker);
    // The second look-up is needed because the lock was free during subscribe: the buffer may have
    // gone or grown.
    std::lock_guard lock(mu_);
    RelayBuffer* b = find_locked(h);
    if (!b) return {};
    // Bytes come before the end, so a finished buffer is drained first: with 500 held, offset 200
    // returns 300 bytes and offset 500 returns End.
    if (b->data.size() > offset) return {Read::Bytes, b->data.substr(offset)};
    return {b->finished ? Read::End : Read::Wait, {}};
}

std::size_t RelayBuffers::size() {
    std::lock_guard lock(mu_);
    return map_.size();
}

}  // namespace ovik::remote
