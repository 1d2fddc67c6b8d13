/*
 * Keeps the latest published chat view and hands it out as JSON, either whole on request or as a
 * sequence of numbered texts for streams. Publishing updates the stored view and the channel under
 * one lock, so a stream that opens with stream_open and continues with stream_take neither misses
 * nor repeats a view at the join.
 */
#include "remote/views/vode_view.hpp"

#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace {

// Keys appear in the order they are inserted, so moving a line here changes the text sent. Pairs
// such as the swipe become two-element arrays.
OJson msg_json(const RemoteMsg& m) {
    OJson j{{"idx", m.idx}, {"role", m.role}, {"html", m.html}};
    if (m.image) j["image"] = *m.image;
    if (m.image_size) j["image_size"] = OJson::array({m.image_size->first, m.image_size->second});
    if (m.avatar) j["avatar"] = *m.avatar;
    if (m.name) j["name"] = *m.name;
    if (m.swipe) j["swipe"] = OJson::array({m.swipe->first, m.swipe->second});
    if (m.text) j["text"] = *m.text;
    return j;
}

}  // namespace

std::string remote_vode_text(const RemoteVode& v) {
    OJson messages = OJson::array();
    for (const auto& m : v.messages) messages.push_back(msg_json(m));
    OJson j{{"open", v.open}, {"title", v.title}, {"busy", v.busy}, {"messages", std::move(messages)}, {"draft", v.draft}};
    if (v.avatar) j["avatar"] = *v.avatar;
    if (v.speaker) j["speaker"] = *v.speaker;
    j["streaming"] = v.streaming;
    j["waiting"] = v.waiting;
    j["notice"] = v.notice;
    if (v.suggestions) j["suggestions"] = *v.suggestions;
    j["suggesting"] = v.suggesting;
    if (v.members) {
        OJson members = OJson::array();
        for (const auto& m : *v.members) members.push_back(OJson{{"id", m.id}, {"name", m.name}});
        j["members"] = std::move(members);
    }
    return j.dump();
}

void remote_publish(Remote& remote, RemoteVode vode) {
    // The outer mutex keeps the server in place while its shared state is used. It is taken before
    // s.mu, and other code needing both must keep that order to avoid a deadlock.
    std::lock_guard lock(remote.mutex);
    if (!remote.server) return;
    RemoteShared& s = *remote.server->shared;
    std::lock_guard slock(s.mu);
    // The text is made before the view is moved from on the next line.
    s.vode_view_tx.send(remote_vode_text(vode));
    s.vode_view = std::move(vode);
}

HttpReply state_route(RemoteShared& s, const HttpRequest& req) {
    const std::string token = device_cookie_read(req);
    // Held until the reply is chosen, because d points at a device record in the shared state.
    std::lock_guard lock(s.mu);
    const Device* d = device_by_token(s, token);
    // The unlock ends at its exact time: when unlocked_until equals now, the phone is already
    // locked.
    if (d != nullptr && d->unlocked_until > s.now()) return json_store_reply(200, nlohmann::json{{"ok", true}, {"app", "Qel Vevu"}});
    return error_reply(401, "locked");
}

HttpReply vode_route(RemoteShared& s, const HttpRequest&) {
    std::string text;
    {
        std::lock_guard lock(s.mu);
        text = remote_vode_text(s.vode_view);
    }
    return json_text_response(std::move(text));
}

StreamStart stream_open(RemoteShared& s) {
    std::lock_guard lock(s.mu);
    // The text and the next number are read under one lock; a view published in between would
    // otherwise be skipped by the stream.
    return StreamStart{remote_vode_text(s.vode_view), s.vode_view_tx.next};
}

std::vector<std::string> stream_take(RemoteShared& s, std::uint64_t& from) {
    std::vector<std::string> out;
    std::lock_guard lock(s.mu);
    for (const auto& [n, text] : s.vode_view_tx.texts)
        if (n >= from) out.push_back(text);
    // Moves on even when older texts were dropped. With from at 5 and texts 20 to 35 held, those
    // 16 are returned and from becomes 36.
    from = s.vode_view_tx.next;
    return out;
}

}  // namespace ovik::remote
