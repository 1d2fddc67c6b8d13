#include "remote/views/vode_actions.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <variant>

#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace {

using Json = nlohmann::json;

// The names vode_action_route lets through to the page; a new action has to be added here, or it
// is answered with a 400. The match is exact, including case.
constexpr std::array<std::string_view, 8> kActions = {"stop", "regenerate", "swipe", "continue",
                                                       "suggest", "speak", "delete", "edit"};

// The member of that name, or null when absent or given as null.
const Json* member(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return nullptr;
    return &*it;
}

// The ActionBody with all four keys, or the 422 naming what is wrong.
std::variant<ipc::EventPayload, HttpReply> action_read(const Json& body) {
    // Starts with all four keys set to null, so the page finds each key whether or not the phone
    // sent it. Keys in the body other than these four are dropped.
    if (!body.is_object()) return shape_refusal("invalid type: expected struct ActionBody");
    ipc::EventPayload out = {{"action", nullptr}, {"index", nullptr}, {"dir", nullptr}, {"text", nullptr}};
    // Looked up directly rather than through member(), so a null action is refused as a wrong type
    // and not as a missing field.
    const auto action = body.find("action");
    if (action == body.end()) return shape_refusal("missing field `action`");
    if (!action->is_string()) return shape_refusal("action: invalid type: expected a string");
    out["action"] = *action;
    if (const Json* index = member(body, "index")) {
        // A non-negative number may be held as signed or unsigned, and both forms pass. -1 fails,
        // and so does 1.0, because a floating-point number is not an integer to the JSON library.
        if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0))
            return shape_refusal("index: invalid value: expected u64");
        out["index"] = index->get<std::uint64_t>();
    }
    if (const Json* dir = member(body, "dir")) {
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        // Unsigned values are compared as unsigned first: 18446744073709551615 read as int64 would
        // turn into -1 and seem to fit. -1 takes the signed branch and passes; 2147483648 is one
        // too large and is refused.
        const bool fits = dir->is_number_unsigned() ? dir->get<std::uint64_t>() <= std::uint64_t(hi)
                          : dir->is_number_integer() ? dir->get<std::int64_t>() >= lo && dir->get<std::int64_t>() <= hi
                                                     : false;
        if (!fits) return shape_refusal("dir: invalid value: expected i32");
        out["dir"] = static_cast<std::int32_t>(dir->get<std::int64_t>());
    }
    if (const Json* text = member(body, "text")) {
        if (!text->is_string()) return shape_refusal("text: invalid type: expected a string");
        out["text"] = *text;
    }
    return out;
}

// The argument must hold a string, since get_ref throws on another type; action_read has made sure
// of that.
bool known_action(const ipc::EventPayload& name) {
    const std::string& n = name.get_ref<const std::string&>();
    for (std::string_view a : kActions)
        if (a == n) return true;
    return false;
}

HttpReply accepted() { return json_store_reply(202, Json{{"ok", true}}); }

// The SendBody's text, or the refusal that says why not.
std::variant<std::string, HttpReply> send_read(const HttpRequest& req) {
    JsonBody body = json_body(req);
    // The refusal is tested first; the value is used only when there is none.
    if (body.refusal) return std::move(*body.refusal);
    if (!body.value->is_object()) return shape_refusal("invalid type: expected struct SendBody");
    const auto text = body.value->find("text");
    if (text == body.value->end()) return shape_refusal("missing field `text`");
    if (!text->is_string()) return shape_refusal("text: invalid type: expected a string");
    // An empty string is accepted; only its type is checked.
    return text->get<std::string>();
}

std::variant<ipc::EventPayload, HttpReply> action_body_read(const HttpRequest& req) {
    JsonBody body = json_body(req);
    if (body.refusal) return std::move(*body.refusal);
    return action_read(*body.value);
}

}  // namespace

std::optional<HttpReply> vode_send_input(const HttpRequest& req) { return refusal_of(send_read(req)); }
std::optional<HttpReply> vode_action_input(const HttpRequest& req) { return refusal_of(action_body_read(req)); }

HttpReply vode_send_route(RemoteShared& s, const HttpRequest& req) {
    auto read = send_read(req);
    if (auto* refused = std::get_if<HttpReply>(&read)) return std::move(*refused);
    // Raised under the lock so that sends from several phones reach the page one at a time.
    std::lock_guard lock(s.mu);
    s.emit("remote://send", std::get<std::string>(std::move(read)));
    return accepted();
}

HttpReply vode_action_route(RemoteShared& s, const HttpRequest& req) {
    auto read = action_body_read(req);
    if (auto* refused = std::get_if<HttpReply>(&read)) return std::move(*refused);
    const ipc::EventPayload& action = std::get<ipc::EventPayload>(read);
    // The name is checked here and not in action_read, so an unknown action passes
    // vode_action_input and gets its 400 from the route, while a malformed body gets a 422.
    if (!known_action(action["action"])) return json_store_reply(400, Json{{"error", "unknown action"}});
    // Sends take the same mutex, so messages and actions are raised one after another, not
    // interleaved.
    std::lock_guard lock(s.mu);
    s.emit("remote://action", action);
    return accepted();
}

}  // namespace ovik::remote
