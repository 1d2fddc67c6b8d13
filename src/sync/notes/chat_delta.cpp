/*
 * Expresses a chat's change as one replaced run of messages and applies such a run to a stored
 * body. Messages are compared by their keys, in order, and everything outside `messages` travels
 * whole in the head.
 */
#include "sync/notes/chat_delta.hpp"

#include <algorithm>

#include "sync/ledger/entry.hpp"

namespace ovik::sync {

bool chat_kind(std::string_view kind) { return kind == "vode" || kind == "direct"; }

std::vector<std::string> message_keys(const nlohmann::json& body) {
    std::vector<std::string> out;
    if (!body.is_object()) return out;
    auto it = body.find("messages");
    if (it == body.end() || !it->is_array()) return out;
    out.reserve(it->size());
    for (const auto& m : *it) out.push_back(message_key(m));
    return out;
}

// `now_keys` must come from this same `body`, since its positions index the messages. Example: old
// a b c d, new a x d gives prefix 1 and suffix 1, so start 1, delete_count 2, items x and len 3.
Delta delta_against(const nlohmann::json& body, const std::vector<std::string>& now_keys, const Sent& sent) {
    const auto& old_keys = sent.msgs;
    std::size_t p = 0;
    while (p < now_keys.size() && p < old_keys.size() && now_keys[p] == old_keys[p]) ++p;
    // Caps the suffix so it cannot overlap the prefix. From a a to a a a the prefix is 2 and room
    // 0, giving one insert at 2; uncapped, the suffix would count the same messages again and
    // delete_count would wrap below zero.
    const std::size_t room = std::min(now_keys.size(), old_keys.size()) - p;
    std::size_t s = 0;
    while (s < room && now_keys[now_keys.size() - 1 - s] == old_keys[old_keys.size() - 1 - s]) ++s;
    const auto& messages = body.at("messages");
    Delta d;
    d.base = sent.hash;
    d.head = without_messages(body);
    d.start = p;
    d.delete_count = old_keys.size() - p - s;
    for (std::size_t i = p; i < now_keys.size() - s; ++i) d.items.push_back(messages[i]);
    d.len = now_keys.size();
    return d;
}

std::optional<nlohmann::json> delta_rebuild(const nlohmann::json& local, const Delta& delta) {
    if (!local.is_object()) return std::nullopt;
    auto it = local.find("messages");
    if (it == local.end() || !it->is_array()) return std::nullopt;
    const auto& messages = *it;
    const std::uint64_t end = delta.start + delta.delete_count;
    // The first test catches a sum that wrapped past 64 bits. Passing both also means delete_count
    // is at most the message count, so the subtraction in the length check cannot go below zero.
    if (end < delta.start || end > messages.size()) return std::nullopt;
    if (!delta.head.is_object() || delta.head.contains("messages")) return std::nullopt;
    // With 4 messages held, 2 deleted and 1 inserted, `len` must be 3.
    if (messages.size() - delta.delete_count + delta.items.size() != delta.len) return std::nullopt;
    nlohmann::json out = delta.head;
    nlohmann::json rebuilt = nlohmann::json::array();
    for (std::size_t i = 0; i < delta.start; ++i) rebuilt.push_back(messages[i]);
    for (const auto& m : delta.items) rebuilt.push_back(m);
    for (std::size_t i = end; i < messages.size(); ++i) rebuilt.push_back(messages[i]);
    out["messages"] = std::move(rebuilt);
    return out;
}

}  // namespace ovik::sync
