/*
 * Answers the sync mailbox, endpoint and lobby routes from memory, holding boxes, lobby entries,
 * per-device byte totals and a log of requests behind one mutex. A request enters through handle,
 * which takes the lock, logs it, gives a scripted answer if one waits, checks the bearer token and
 * then picks a route. The route methods take no lock themselves and count on handle holding it.
 * Boxes and lobby draw their cursors from one rising counter, and paging depends on records
 * staying in that order. Lobby expiry runs on a counted clock that advance moves, not on real
 * time.
 */
#include "fakes/relay_sync.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "fakes/record_head.hpp"

namespace ovik::fakes {

namespace {

using Json = nlohmann::json;

RelaySync::Answer error(unsigned status, const std::string& word) {
    return {status, word.empty() ? std::string() : Json{{"error", word}}.dump(), std::nullopt};
}

bool hex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return core::hex_digit_value(c) >= 0; });
}

// Decodes "c%31" to "c1". A '%' without two hex digits after it is copied as it stands, and '+'
// stays '+'.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = core::hex_digit_value(s[i + 1]), lo = core::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Picks the size limit in box_post: 65536 bytes for these kinds, 1048576 for the others.
bool control_kind(const std::string& kind) {
    static const char* kinds[] = {"ack", "join", "note", "addr", "grant", "rekey", "denied", "roster", "regrant", "retired"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return kind == k; });
}

// Hashes the decoded bytes, not the hex text, so a poster must have made its delete hash the same
// way. Text that is not hex gives an empty result.
std::string secret_hash_hex(const std::string& secret_hex) {
    const auto secret = core::hex_decode(secret_hex);
    if (!secret) return {};
    return core::hex(core::sha256(*secret));
}

}  // namespace

// Names are compared exactly and looked up here in lower case, so requests must carry lower-case
// names. The first match wins, and a missing header reads the same as an empty one.
std::string RelaySync::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return {};
}

RelaySync::Answer RelaySync::handle(const Request& request) {
    std::lock_guard lock(mu_);
    // Logged before any check, so requests() also shows the refused and the scripted ones.
    requests_.push_back(request);
    // A scripted answer comes ahead of the token check and the routing, so the request it answers
    // changes no box or lobby entry. Each one serves a single request, in the order queued.
    if (!script_.empty()) {
        Answer a = script_.front();
        script_.erase(script_.begin());
        return a;
    }
    const std::string auth = request.header("authorization");
    // The check runs with mu_ held, so it must not call back into methods that lock it; bearer_ok
    // calls it unlocked.
    const bool checked = token_check_ && auth.starts_with("Bearer ") && token_check_(auth.substr(7));
    if (auth != "Bearer " + opt_.token && !checked) return error(401, "auth");

    std::string path = request.target;
    std::optional<std::string> after;
    if (const auto q = path.find('?'); q != std::string::npos) {
        const std::string query = path.substr(q + 1);
        path.resize(q);
        // Recognised only at the start of the query, and all that follows belongs to the value:
        // "after=c5&x=1" gives "c5&x=1", which cursor_value rejects.
        if (query.rfind("after=", 0) == 0) after = percent_decode(query.substr(6));
    }
    std::vector<std::string> parts;
    // Starts at 1 to skip the leading slash. A trailing slash adds an empty last part, so
    // "/v1/sync/lobby/" has four parts and a GET of it ends in no_route.
    for (std::size_t at = 1; at <= path.size();) {
        const auto slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // parts: v1 sync box <box> [<device> <seq>] | v1 sync lobby [<id>] | v1 sync endpoint
    if (parts.size() < 3 || parts[0] != "v1" || parts[1] != "sync") return error(404, "no_route");
    const std::string& m = request.method;
    if (parts[2] == "box" && parts.size() == 4) {
        if (m == "GET") return box_get(parts[3], after);
        if (m == "POST") return box_post(parts[3], request);
        return error(405, "");
    }
    if (parts[2] == "box" && parts.size() == 6 && m == "DELETE") return box_delete(parts[3], parts[4], parts[5], request);
    if (parts[2] == "endpoint" && parts.size() == 3 && m == "POST") {
        // With exceptions off, bad JSON yields a discarded value, which is no object and so gets
        // the 400 below.
        const auto j = Json::parse(request.body, nullptr, false);
        if (!j.is_object() || j.size() != 1 || !j.contains("id") || !j["id"].is_string()) return error(400, "bad_request");
        endpoints_.push_back(j["id"].get<std::string>());
        return {200, "{}", std::nullopt};
    }
    if (parts[2] == "lobby" && parts.size() == 3) {
        if (m == "GET") return lobby_get(after);
        if (m == "POST") return lobby_post(request);
        return error(405, "");
    }
    if (parts[2] == "lobby" && parts.size() == 4 && m == "DELETE") return lobby_delete(parts[3], request);
    return error(404, "no_route");
}

// Returns JSON text ready to splice into a body: 7 when numeric, otherwise "c7" with its quotes.
std::string RelaySync::cursor_json(std::uint64_t cursor) const {
    return opt_.numeric_cursors ? std::to_string(cursor) : Json("c" + std::to_string(cursor)).dump();
}

namespace {
// Reads "c12" and "12" alike, so either cursor style works whatever the current setting. No cursor
// counts as 0; a bare "c" or any other non-digit gives nullopt, which the callers turn into a 400.
std::optional<std::uint64_t> cursor_value(const std::optional<std::string>& after) {
    if (!after) return 0;
    std::string digits = *after;
    if (!digits.empty() && digits[0] == 'c') digits.erase(0, 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(digits);
}
}  // namespace

// Pages through records with cursors above `after`. With a page size of 2 and cursors 3, 5, 9, the
// first page holds 3 and 5 with next c5, and asking after c5 gives 9 alone. An unknown box is an
// empty list, not an error.
RelaySync::Answer RelaySync::box_get(const std::string& box, const std::optional<std::string>& after) {
    const auto from = cursor_value(after);
    if (!from) return error(400, "bad_cursor");
    std::string body = R"({"records":[)";
    std::size_t n = 0;
    bool more = false;
    std::uint64_t last = *from;
    if (const auto it = boxes_.find(box); it != boxes_.end()) {
        for (const auto& r : it->second.records) {
            if (r.cursor <= *from) continue;
            // Tested only when a further record exists, so a last page that is exactly full
            // carries no "next".
            if (n == opt_.page_size) {
                more = true;
                break;
            }
            if (n++ != 0) body += ',';
            body += R"({"cursor":)" + cursor_json(r.cursor) + R"(,"b64":")" +
                    core::base64_encode({reinterpret_cast<const std::uint8_t*>(r.frame.data()), r.frame.size()}) + "\"}";
            last = r.cursor;
        }
    }
    body += "]";
    if (more) body += R"(,"next":)" + cursor_json(last);
    body += "}";
    return {200, body, std::nullopt};
}

RelaySync::Answer RelaySync::box_post(const std::string& box, const Request& request) {
    const std::string del = request.header("x-qel-del");
    if (!hex64(del)) return error(400, "no_delete_hash");
    const auto head = record_head(request.body);
    if (!head) return error(400, "not_a_record");
    const std::size_t limit = control_kind(head->kind) ? 65536 : 1048576;
    if (request.body.size() > limit) return error(413, "too_large");
    Box& b = boxes_[box];
    const std::string key = request.header("x-qel-box-key");
    if (!key.empty()) {
        // The first accepted header settles what the box is: posted with a key, it takes only that
        // key from then on; opened by a join, it takes only joins. The claim stands even if the
        // post is then refused as a duplicate or over quota.
        if (b.join || (b.key && *b.key != key)) return error(403, "forbidden");
        b.key = key;
    } else if (request.header("x-qel-join") == "1") {
        if (b.key) return error(403, "forbidden");
        b.join = true;
    } else {
        return error(403, "forbidden");
    }
    // Device and seq together name a record within this box only; the same pair may exist in
    // another.
    for (const auto& r : b.records)
        if (r.device == head->device && r.seq == head->seq) return error(409, "exists");
    auto& used = used_[head->device];
    // The quota is per device across all boxes. With a quota of 100 and 90 used, a body of 10 fits
    // and one of 11 is refused.
    if (used + request.body.size() > opt_.quota_bytes) return error(507, "full");
    used += request.body.size();
    b.records.push_back(Stored{next_cursor_++, head->device, head->seq, request.body, del});
    return {201, "{}", std::nullopt};
}

RelaySync::Answer RelaySync::box_delete(const std::string& box, const std::string& device, const std::string& seq,
                                        const Request& request) {
    const auto it = boxes_.find(box);
    if (it == boxes_.end()) return error(404, "gone");
    auto& records = it->second.records;
    // The seq is compared as text, so "07" does not name record 7.
    auto named = [&](const Stored& s) { return s.device == device && std::to_string(s.seq) == seq; };
    const std::string hash = secret_hash_hex(request.header("x-qel-del-secret"));
    // A copy injected under the same name is not the one the secret takes down.
    const auto r = std::find_if(records.begin(), records.end(), [&](const Stored& s) { return named(s) && s.del_hash == hash; });
    // 403 means the name exists but the secret does not match; 404 means no record has that name.
    if (r == records.end()) return std::any_of(records.begin(), records.end(), named) ? error(403, "forbidden") : error(404, "gone");
    // Gives back the bytes box_post charged; the min keeps the unsigned total from wrapping below
    // zero.
    used_[r->device] -= std::min<std::uint64_t>(used_[r->device], r->frame.size());
    records.erase(r);
    return {204, "", std::nullopt};
}

RelaySync::Answer RelaySync::lobby_get(const std::optional<std::string>& after) {
    // Purged before the empty test, so a lobby of expired entries answers 404. An entry posted at
    // 100 with a ttl of 10 is gone once the clock reads 110.
    std::erase_if(lobby_, [&](const LobbyEntry& e) { return e.expires <= now_; });
    if (lobby_.empty()) return error(404, "empty");
    const auto from = cursor_value(after);
    if (!from) return error(400, "bad_cursor");
    Json records = Json::array();
    std::optional<std::uint64_t> last;
    bool more = false;
    for (const auto& e : lobby_) {
        if (e.cursor <= *from) continue;
        if (records.size() == opt_.page_size) {
            more = true;
            break;
        }
        records.push_back({{"cursor", "c" + std::to_string(e.cursor)},
                           {"id", e.id},
                           {"b64", core::base64_encode({reinterpret_cast<const std::uint8_t*>(e.json.data()), e.json.size()})}});
        last = e.cursor;
    }
    Json page = {{"records", records}};
    // Unlike a box page, the last lobby page carries an explicit null. Lobby cursors keep the "c"
    // form even when numeric cursors are on.
    page["next"] = more && last ? Json("c" + std::to_string(*last)) : Json(nullptr);
    return {200, page.dump(), std::nullopt};
}

RelaySync::Answer RelaySync::lobby_post(const Request& request) {
    const std::string del = request.header("x-qel-del");
    const std::string ttl = request.header("x-qel-ttl");
    if (!hex64(del) || ttl.empty() || !std::all_of(ttl.begin(), ttl.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return error(400, "bad_request");
    if (request.body.size() > 16384) return error(413, "too_large");
    const std::uint64_t cursor = next_cursor_++;
    LobbyEntry e{cursor, "l" + std::to_string(cursor), request.body, del, now_ + std::stoull(ttl)};
    lobby_.push_back(e);
    return {200, Json{{"id", e.id}}.dump(), std::nullopt};
}

RelaySync::Answer RelaySync::lobby_delete(const std::string& id, const Request& request) {
    const auto it = std::find_if(lobby_.begin(), lobby_.end(), [&](const LobbyEntry& e) { return e.id == id; });
    // Expired entries stay stored until the next lobby_get, so expiry is tested here too.
    if (it == lobby_.end() || it->expires <= now_) return error(404, "gone");
    if (secret_hash_hex(request.header("x-qel-del-secret")) != it->del_hash) return error(403, "forbidden");
    lobby_.erase(it);
    return {204, "", std::nullopt};
}

void RelaySync::script(Answer answer, int count) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) script_.push_back(answer);
}

void RelaySync::set_quota(std::uint64_t bytes) {
    std::lock_guard lock(mu_);
    opt_.quota_bytes = bytes;
}

// Accepts the same tokens as handle, but copies the check out and calls it after the lock is
// released, so it may use this object.
bool RelaySync::bearer_ok(const std::string& authorization) {
    std::function<bool(const std::string&)> check;
    std::string token;
    {
        std::lock_guard lock(mu_);
        check = token_check_;
        token = opt_.token;
    }
    if (authorization == "Bearer " + token) return true;
    return check && authorization.starts_with("Bearer ") && check(authorization.substr(7));
}

void RelaySync::set_token(std::string token) {
    std::lock_guard lock(mu_);
    opt_.token = std::move(token);
}

void RelaySync::set_token_check(std::function<bool(const std::string&)> check) {
    std::lock_guard lock(mu_);
    token_check_ = std::move(check);
}

void RelaySync::set_numeric_cursors(bool numeric) {
    std::lock_guard lock(mu_);
    opt_.numeric_cursors = numeric;
}

void RelaySync::set_page_size(std::size_t n) {
    std::lock_guard lock(mu_);
    opt_.page_size = n;
}

// Skips the key, size, duplicate and quota rules of box_post, and takes device and seq as given
// instead of reading them from the frame. The record has an empty delete hash and is not charged
// to its device.
void RelaySync::inject(const std::string& box, std::string frame, std::string device, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    boxes_[box].records.push_back(Stored{next_cursor_++, std::move(device), seq, std::move(frame), {}});
}

// The moved record gets a fresh cursor, which keeps the list ascending and shows it again to a
// reader already past it. Moving index 0 of cursors 1, 2, 3 when the next is 4 leaves 2, 3, 4. An
// index out of range changes nothing.
void RelaySync::move_to_end(const std::string& box, std::size_t index) {
    std::lock_guard lock(mu_);
    auto& records = boxes_[box].records;
    if (index >= records.size()) return;
    Stored moved = std::move(records[index]);
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    moved.cursor = next_cursor_++;
    records.push_back(std::move(moved));
}

std::uint64_t RelaySync::used(const std::string& device) const {
    std::lock_guard lock(mu_);
    const auto it = used_.find(device);
    return it == used_.end() ? 0 : it->second;
}

void RelaySync::advance(std::uint64_t seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
}

std::vector<RelaySync::Request> RelaySync::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::string> RelaySync::frames(const std::string& box) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (const auto it = boxes_.find(box); it != boxes_.end())
        for (const auto& r : it->second.records) out.push_back(r.frame);
    return out;
}

std::vector<std::string> RelaySync::endpoints() const {
    std::lock_guard lock(mu_);
    return endpoints_;
}

// Counts stored entries, including expired ones that no lobby_get has purged yet.
std::size_t RelaySync::lobby_size() const {
    std::lock_guard lock(mu_);
    return lobby_.size();
}

}  // namespace ovik::fakes
