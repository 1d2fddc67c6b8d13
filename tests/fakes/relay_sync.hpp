#pragma once
// The relay's sync side, as the fake relay serves it: record boxes paged by cursor, posts bound
// to a box key (or the join mark) with delete hashes, take-downs by delete secret, the
// direct-link endpoint and the account lobby with lifetimes on a clock the test moves. Answers
// can be scripted (429s, damaged bodies) and records injected past every check.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ovik::fakes {

class RelaySync {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::optional<std::string> retry_after;
    };
    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
        std::string header(const std::string& name) const;
    };
    struct Options {
        std::string token = "access-token";
        std::size_t page_size = 50;
        bool numeric_cursors = false;
        std::uint64_t quota_bytes = std::uint64_t{1} << 40;  // per sending device
    };

    explicit RelaySync(Options options) : opt_(std::move(options)) {}
    RelaySync() : RelaySync(Options{}) {}

    // One request under the target "/v1/sync/...".
    Answer handle(const Request& request);

    // The next answers, whatever the route would say.
    void script(Answer answer, int count = 1);
    void set_quota(std::uint64_t bytes);
    void set_token(std::string token);
    // Also accepted: every bearer token this check takes (an account service's own tokens).
    void set_token_check(std::function<bool(const std::string&)> check);
    // Whether an authorization header carries a token the box takes (the rooms use the same).
    bool bearer_ok(const std::string& authorization);
    void set_page_size(std::size_t n);
    void set_numeric_cursors(bool numeric);
    // Stores a frame as it stands (forged, replayed).
    void inject(const std::string& box, std::string frame, std::string device = "forged", std::uint64_t seq = 0);
    // The record at `index` of a box gets the newest cursor, as if posted now: records injected
    // since come before it.
    void move_to_end(const std::string& box, std::size_t index);
    // Moves the lobby's clock.
    void advance(std::uint64_t seconds);

    std::vector<Request> requests() const;
    // The frames a box holds, in order.
    std::vector<std::string> frames(const std::string& box) const;
    std::vector<std::string> endpoints() const;
    std::size_t lobby_size() const;
    // The bytes a sending device has stored, against its quota.
    std::uint64_t used(const std::string& device) const;

private:
    struct Stored {
        std::uint64_t cursor;
        std::string device;
        std::uint64_t seq;
        std::string frame;
        std::string del_hash;  // hex
    };
    struct Box {
        std::optional<std::string> key;  // bound by the first post that names one
        bool join = false;
        std::vector<Stored> records;
    };
    struct LobbyEntry {
        std::uint64_t cursor;
        std::string id, json, del_hash;
        std::uint64_t expires;
    };

    Answer box_get(const std::string& box, const std::optional<std::string>& after);
    Answer box_post(const std::string& box, const Request& request);
    Answer box_delete(const std::string& box, const std::string& device, const std::string& seq, const Request& request);
    Answer lobby_get(const std::optional<std::string>& after);
    Answer lobby_post(const Request& request);
    Answer lobby_delete(const std::string& id, const Request& request);
    std::string cursor_json(std::uint64_t cursor) const;

    Options opt_;
    std::function<bool(const std::string&)> token_check_;
    mutable std::mutex mu_;
    std::vector<Answer> script_;
    std::vector<Request> requests_;
    std::map<std::string, Box> boxes_;
    std::map<std::string, std::uint64_t> used_;  // device -> bytes stored
    std::vector<std::string> endpoints_;
    std::vector<LobbyEntry> lobby_;
    std::uint64_t next_cursor_ = 1;
    std::uint64_t now_ = 1'000'000;
};

}  // namespace ovik::fakes
