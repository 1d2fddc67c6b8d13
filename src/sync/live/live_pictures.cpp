// Pictures in a live session: each side lists its picture files once, asks for what it lacks
// in groups of 16 (pictures the page waits for at once, the rest once every other item came),
// answers the other's requests one picture a message, and writes what arrives through the
// image store, trying a failed picture twice more before it reports it; what a merge leaves
// wanting is asked for too.
#include <algorithm>

#include "core/error.hpp"
#include "media/image_store.hpp"
#include "sync/ledger/picture_lists.hpp"
#include "sync/live/live_state.hpp"
#include "sync/pictures/pic_records.hpp"
#include "sync/pictures/pics_receive.hpp"

namespace ovik::sync {

namespace {

using Json = nlohmann::json;

// The wait counts from the last asked picture to arrive, not only from the request: live_pic_take
// moves pics_asked_at forward each time. A slow group of 16 may take many minutes in all, as long
// as no gap between two pictures reaches 60 seconds.
constexpr auto kPicsAskExpiry = std::chrono::seconds(60);
constexpr int kPicsTries = 3;

// The peer's names that travel and have no picture file here.
std::vector<std::string> live_pics_missing(const media::ImagesDir& images, const Json& names) {
    // Entries have the shape live_pics_offer sends, [name, size], and only the name is read. An
    // entry of another shape is skipped on its own, so one bad entry does not cost the rest of the
    // list.
    std::vector<std::string> out;
    if (!names.is_array()) return out;
    for (const auto& item : names) {
        if (!item.is_array() || item.empty() || !item[0].is_string()) continue;
        const auto& name = item[0].get_ref<const std::string&>();
        // The name comes from the peer and is about to become part of a path, so it has to pass
        // this check before image_key_dir and image_file_exists see it.
        if (!picture_name_ok(name)) continue;
        if (media::image_file_exists(media::image_key_dir(images, name), name)) continue;
        out.push_back(name);
    }
    return out;
}

// Each reply keeps the pack's member order: name, then the picture or `missing`.
std::vector<nlohmann::ordered_json> live_pics_replies(const LiveSession& s, const std::vector<std::string>& names) {
    // The table is built once for the whole group, so the card query runs one time however many
    // names were asked for.
    std::map<std::string, media::SyncPicturePack::CardMime> table;
    for (auto& [key, card] : cards_with_images(s.sv.db))
        table.emplace(key, media::SyncPicturePack::CardMime{card.first, card.second});
    std::vector<std::string> valid;
    for (const auto& name : names)
        if (picture_name_ok(name)) valid.push_back(name);
    media::SyncPicturePack pack(s.sv.images, s.sv.vault, std::move(valid), std::move(table));
    std::vector<nlohmann::ordered_json> out;
    while (auto reply = pack.next()) {
        nlohmann::ordered_json ordered;
        for (const char* key : {"name", "b64", "card", "mime", "missing"})
            if (const auto it = reply->find(key); it != reply->end()) ordered[key] = *it;
        out.push_back(std::move(ordered));
    }
    return out;
}

}  // namespace

core::Task<void> live_pics_offer(LivePtr s) {
    // The directory is listed on the blocking pool, and the lambda holds its own LivePtr, so the
    // session stays alive while the job runs.
    auto read = s->sv.rt.run_blocking([s] { return media::local_pictures(s->sv.images); });
    const auto pictures = co_await std::move(read);
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (const auto& [name, size] : pictures)
        if (picture_name_ok(name)) names.push_back(nlohmann::ordered_json::array({name, size}));
    auto send = live_send(s, "pics", nlohmann::ordered_json{{"names", std::move(names)}});
    co_await std::move(send);
}

core::Task<void> live_pics_list_take(LivePtr s, Json body) {
    // A body without a list counts as an empty list. It still goes to live_pending below, which is
    // then told that nothing is missing from this peer.
    const Json names = body.is_object() && body.contains("names") ? body["names"] : Json::array();
    auto read = s->sv.rt.run_blocking([s, names] { return live_pics_missing(s->sv.images, names); });
    const std::vector<std::string> missing = co_await std::move(read);
    const auto outcome = s->sv.state.live_pending.pictures(s->peer, missing);
    // Copied sets the peer's mark and any other change deletes it, since a new list can show that
    // pictures are wanted again. live_pending_outcome differs here: it only ever sets the mark.
    if (outcome != LivePending::Outcome::Unchanged) {
        auto mark = live_copied(s, outcome == LivePending::Outcome::Copied);
        co_await std::move(mark);
    }
    s->pics_queue.insert(s->pics_queue.end(), missing.begin(), missing.end());
    live_progress(*s);
}

// Needs s.apply, which live_exchange fills before the first message is taken. A name already in
// the queue is left where it is, so several merges wanting one picture add it once.
void live_pics_written_take(LiveSession& s) {
    for (auto& name : s.sv.state.pics.drain(s.apply->db))
        if (std::find(s.pics_queue.begin(), s.pics_queue.end(), name) == s.pics_queue.end()) s.pics_queue.push_back(std::move(name));
}

// Keeps one request out at a time. The loop calls this every turn, and it returns at once while
// pictures are outstanding and the wait has not run out.
core::Task<void> live_pics_request(LivePtr s) {
    const auto now = s->sv.clock.steady();
    if (s->pics_outstanding > 0) {
        if (now - s->pics_asked_at < kPicsAskExpiry) co_return;
        // The answer did not come: those names are asked again later.
        s->pics_queue.insert(s->pics_queue.end(), s->pics_asked.begin(), s->pics_asked.end());
        // With the set empty, a late picture no longer lowers pics_outstanding unless its name has
        // been asked for again; live_pic_take writes it all the same.
        s->pics_asked.clear();
    }
    if (s->pics_queue.empty()) {
        s->pics_outstanding = 0;
        co_return;
    }
    std::vector<std::string> chosen;
    const auto priority = s->sv.state.pics_requested.list();
    const std::set<std::string> wished(priority.begin(), priority.end());
    // Wished names are pulled from anywhere in the queue and keep their order there. A wished name
    // that is not queued is not asked for, as this peer is not known to have it.
    for (auto it = s->pics_queue.begin(); it != s->pics_queue.end();) {
        if (wished.contains(*it)) {
            chosen.push_back(*it);
            it = s->pics_queue.erase(it);
        } else {
            ++it;
        }
    }
    if (!chosen.empty()) s->sv.state.pics_requested.take(chosen);
    // Ordinary names only fill the group up: with 3 wished names chosen and no entries pending, up
    // to 13 more come from the front of the queue. While entries are pending they stay queued for
    // a later turn.
    if (s->sv.state.live_pending.entries_pending(s->peer) == 0) {
        while (chosen.size() < kLivePicsAsk && !s->pics_queue.empty()) {
            chosen.push_back(std::move(s->pics_queue.front()));
            s->pics_queue.pop_front();
        }
    }
    // This also replaces the old count after an expired request. When nothing was chosen it
    // becomes 0, so the next turn looks at the queue again without waiting for the expiry.
    s->pics_outstanding = chosen.size();
    if (chosen.empty()) co_return;
    s->pics_asked = std::set<std::string>(chosen.begin(), chosen.end());
    s->pics_asked_at = now;
    auto send = live_send(s, "want_pics", nlohmann::ordered_json{{"names", chosen}});
    co_await std::move(send);
}

core::Task<void> live_pics_serve(LivePtr s, Json body) {
    std::vector<std::string> names;
    if (body.is_object())
        if (const auto it = body.find("names"); it != body.end() && it->is_array())
            for (const auto& n : *it)
                if (n.is_string()) names.push_back(n.get<std::string>());
    if (names.empty()) co_return;
    // Bounds the work one message can cause: of 40 names, the first 16 are looked at.
    if (names.size() > kLivePicsAsk) names.resize(kLivePicsAsk);
    // The whole group is read and encoded before the first reply goes out, so up to 16 pictures
    // are in memory at once.
    auto read = s->sv.rt.run_blocking([s, names] { return live_pics_replies(*s, names); });
    std::vector<nlohmann::ordered_json> replies = co_await std::move(read);
    for (auto& reply : replies) {
        auto send = live_send(s, "pic", std::move(reply));
        co_await std::move(send);
    }
}

core::Task<void> live_pic_take(LivePtr s, Json body) {
    std::string name;
    if (body.is_object())
        if (const auto it = body.find("name"); it != body.end() && it->is_string()) name = it->get<std::string>();
    // Only a name that is still asked for counts. A picture sent twice, or one never requested,
    // changes neither the count nor the expiry time.
    if (s->pics_asked.erase(name) > 0) {
        if (s->pics_outstanding > 0) --s->pics_outstanding;
        s->pics_asked_at = s->sv.clock.steady();
    }
    const auto missing = body.is_object() ? body.find("missing") : body.end();
    // The peer has no such file, so the name is settled as missing and is neither queued again nor
    // counted as a failed write.
    if (body.is_object() && missing != body.end() && missing->is_boolean() && missing->get<bool>()) {
        auto settle = live_pending_outcome(s, s->sv.state.live_pending.missing(s->peer, name));
        co_await std::move(settle);
        co_return;
    }
    // The guard copies its operation into each attempt, so the result travels through a shared
    // pointer that all the copies point to.
    auto change = std::make_shared<std::optional<PicChange>>();
    // The error text is carried out of the handler because C++ does not allow co_await inside a
    // catch block.
    std::optional<std::string> failure;
    try {
        auto write = live_storage_guard(s, [s, change, body] {
            *change = sync_pics_write_picture(PicsStore{s->sv.db, s->sv.vault, s->sv.images}, body);
        });
        co_await std::move(write);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure) {
        // A write that failed because the vault changed must end the session and not use up one of
        // the picture's tries. The check throws in that case, before the count is touched.
        auto check = live_vault_check(s);
        co_await std::move(check);
        // The first and second failures give 1 and 2 and queue the name again; the third gives 3
        // and is reported. The count is kept per name for the whole session.
        if (++s->pics_failures[name] < kPicsTries)
            s->pics_queue.push_back(name);
        else
            s->problems.push_back("picture " + name + ": " + *failure);
        co_return;
    }
    // An empty change means the write altered nothing worth announcing, yet the picture is still
    // settled as done below.
    if (*change) live_applied(*s, {**change});
    auto settle = live_pending_outcome(s, s->sv.state.live_pending.done(s->peer, {{kPictureKind, name}}));
    co_await std::move(settle);
}

}  // namespace ovik::sync
