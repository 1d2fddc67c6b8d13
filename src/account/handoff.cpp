/*
 * Keeps a single browser hand-off: begin() resumes or makes the pending record, code_from_url()
 * and paste() fill the reply slot, and the waiting flow empties it with code_take(). The record is
 * held in memory and mirrored to a file, which pending_load() reads when memory is empty;
 * pending_clear() removes both and the reply. A reply belongs to the record whose state it
 * carries.
 */
#include "account/handoff.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "account/site_route.hpp"
#include "core/ascii.hpp"
#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"

namespace ovik::account {
namespace {

constexpr std::uint64_t kHandoffLifetimeSecs = 600;

bool purpose_known(const std::string& p) { return p == "link" || p == "restore" || p == "reset"; }

struct UrlParts {
    std::string scheme, host, query;
};

std::optional<UrlParts> url_parts(std::string_view text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    const std::string s(text);
    // CURLU_NON_SUPPORT_SCHEME is needed because curl otherwise rejects a scheme it has no
    // protocol for, such as the one code_from_url() looks for.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    UrlParts p;
    auto get = [&](CURLUPart part, std::string& out) {
        char* v = nullptr;
        // Flag 0 leaves the query percent-encoded, as code_from_url() must split it before
        // decoding. A part the URL lacks stays an empty string.
        if (curl_url_get(url.get(), part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
        curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme);
    get(CURLUPART_HOST, p.host);
    get(CURLUPART_QUERY, p.query);
    return p;
}

}  // namespace

std::string pending_write(const Pending& p) {
    nlohmann::ordered_json j;
    j["state"] = p.state;
    j["verifier"] = p.verifier;
    j["purpose"] = p.purpose;
    j["expires_at"] = p.expires_at;
    return j.dump();
}

std::optional<Pending> pending_read(std::string_view text) {
    if (!core::valid_utf8(text)) return std::nullopt;
    nlohmann::json j;
    try {
        j = core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    Pending p;
    for (auto [key, out] : {std::pair{"state", &p.state}, {"verifier", &p.verifier}, {"purpose", &p.purpose}}) {
        auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        *out = it->get<std::string>();
    }
    auto e = j.find("expires_at");
    // A negative number must not get through: -1 would turn into 18446744073709551615 and the
    // record would practically never expire. A float such as 600.0 is refused too.
    if (e == j.end() || !(e->is_number_unsigned() || (e->is_number_integer() && e->get<std::int64_t>() >= 0)))
        return std::nullopt;
    p.expires_at = e->get<std::uint64_t>();
    return p;
}

std::string sha256_b64_tag(const Pending& p) {
    const auto digest = core::sha256(core::as_bytes(p.verifier));
    return "state=" + p.state + "&code_challenge=" + core::base64url_encode(digest) + "&code_challenge_method=S256";
}

std::string handoff_code_url(std::string site_url, const Pending& p) {
    while (!site_url.empty() && site_url.back() == '/') site_url.pop_back();
    return site_url + "/link-desktop?mode=code&" + sha256_b64_tag(p);
}

HandoffState::HandoffState(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

std::uint64_t HandoffState::now_secs() const { return core::unix_secs(clock->now()); }

std::optional<std::filesystem::path> HandoffState::file_path() const {
    if (!folder_) return std::nullopt;
    return *folder_ / "ovik-handoff.json";
}

void HandoffState::write_file(const Pending& p) {
    auto path = file_path();
    if (!path) return;
    try {
        std::error_code ec;
        // True only when a folder was made, so the mode of one that already existed is left alone.
        if (std::filesystem::create_directories(path->parent_path(), ec))
            ::chmod(path->parent_path().c_str(), 0700);
        core::write_atomic(path->string(), pending_write(p), 0600);
    } catch (const std::exception&) {
        // The hand-off lives in memory only.
    }
}

// Resuming a valid record of the same purpose keeps its state and verifier, so a code issued
// before a restart can still be exchanged; its expiry isn't extended. The reply slot is sorted out
// to match: a code for this state stays, a reply for another state is dropped, and an error reply
// ends the record as well.
Pending HandoffState::begin(const std::string& purpose) {
    if (!purpose_known(purpose)) throw Error("unknown hand-off purpose " + purpose);
    std::optional<Pending> kept = pending_load();
    if (kept && kept->purpose != purpose) kept.reset();
    {
        std::lock_guard lock(reply_mutex_);
        if (!kept) {
            reply_.reset();
        } else if (reply_ && !reply_->error.empty()) {
            reply_.reset();
            kept.reset();
        } else if (reply_ && reply_->state != kept->state) {
            reply_.reset();
        }
    }
    if (!kept) {
        kept = Pending{core::random_token(16), core::random_token(32), purpose, now_secs() + kHandoffLifetimeSecs};
    }
    {
        std::lock_guard lock(pending_mutex_);
        pending_ = *kept;
    }
    write_file(*kept);
    return *kept;
}

std::optional<Pending> HandoffState::pending_load() {
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_) {
            if (auto path = file_path()) {
                std::ifstream in(*path, std::ios::binary);
                if (in) pending_ = pending_read(std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
        if (!pending_) return std::nullopt;
        // The bound is exclusive: a record begun at 1000 expires at 1600, so it is returned at
        // 1599 and dropped at 1600.
        if (now_secs() < pending_->expires_at) return pending_;
        pending_.reset();
    }
    // Called after the lock is released, since it takes the same non-recursive mutex. It also
    // removes the file, which the next load would otherwise read again.
    pending_clear();
    return std::nullopt;
}

void HandoffState::pending_clear() {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.reset();
    }
    {
        std::lock_guard lock(reply_mutex_);
        reply_.reset();
    }
    if (auto path = file_path()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
    }
}

bool HandoffState::code_ready(const std::string& state) {
    std::lock_guard lock(reply_mutex_);
    return reply_ && reply_->error.empty() && reply_->state == state;
}

std::optional<HandoffReply> HandoffState::code_take() {
    std::lock_guard lock(reply_mutex_);
    // Moving out of reply_ alone would leave the optional set; the exchange leaves the slot empty.
    return std::exchange(reply_, std::nullopt);
}

// True means the link was meant for the hand-off, even if it carries no code. The state isn't
// compared here; exchange_code() does that once the reply is taken. A newer link replaces the
// reply in the slot.
bool HandoffState::code_from_url(std::string_view url) {
    auto parts = url_parts(url);
    if (!parts || !core::ascii_iequal(parts->scheme, "qelchat") || !core::ascii_iequal(parts->host, "ovik-link")) return false;
    HandoffReply reply;
    std::string_view q = parts->query;
    while (!q.empty()) {
        const auto amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string key = form_value_decode(piece.substr(0, eq));
        const std::string value = eq == std::string_view::npos ? std::string() : form_value_decode(piece.substr(eq + 1));
        if (key == "code")
            reply.code = std::string(core::trim_unicode_space(value));
        else if (key == "state")
            reply.state = value;
        else if (key == "error")
            reply.error = value;
    }
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
    return true;
}

nlohmann::ordered_json HandoffState::pending_query() {
    auto p = pending_load();
    if (!p) return nullptr;
    bool cancelled;
    {
        std::lock_guard lock(reply_mutex_);
        // A cancel from the browser side arrives as a reply with this error; it ends the record,
        // and the caller hears that nothing is pending.
        cancelled = reply_ && reply_->error == "cancelled" && reply_->state == p->state;
    }
    if (cancelled) {
        pending_clear();
        return nullptr;
    }
    nlohmann::ordered_json j;
    j["purpose"] = p->purpose;
    j["hasCode"] = code_ready(p->state);
    return j;
}

void HandoffState::paste(const std::string& code) {
    const std::string trimmed(core::trim_unicode_space(core::utf8_lossy(code)));
    // "zc1." alone has four characters and is refused, while "zc1.a" passes.
    if (!trimmed.starts_with("zc1.") || trimmed.size() <= 4) throw Error("That isn't a sign-in code.");
    std::string state;
    {
        std::lock_guard lock(pending_mutex_);
        if (!pending_) throw Error("No sign-in is waiting for a code.");
        state = pending_->state;
    }
    std::lock_guard lock(reply_mutex_);
    // A pasted code carries no state of its own, so it gets the pending record's; without it
    // exchange_code() would report a mismatch.
    reply_ = HandoffReply{state, trimmed, ""};
}

}  // namespace ovik::account
