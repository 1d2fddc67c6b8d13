/*
 * Fetches registry documents and icons over HTTP and keeps the state those calls share. The list
 * and detail operations go through reg_get_json, which revalidates a cached body by its entity
 * tag; the icon operation goes through reg_get_conditional and has its own cache. Both paths end
 * in reg_get, where the rate-limit, address, status and size checks sit. Registry guards each of
 * its maps with a separate mutex, held just for the map access and not across a request. An icon
 * call takes the gate before its cache lookup and gives it back on every way out.
 */
#include "extensions/registry/client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_version.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/percent_encode.hpp"
#include "core/utf8.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/registry/catalogue.hpp"
#include "extensions/validators.hpp"

namespace ovik::extensions {
namespace {

// Both caps are in bytes: 1 MiB for a JSON document and 256 KiB for an icon, counted before base64
// makes it a third longer.
constexpr std::uint64_t kDocumentCap = 1048576;
constexpr std::uint64_t kIconCap = 262144;

bool printable_header(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool plain_http_allowed(const Registry& reg, const std::string& url) {
    return reg.config.plain_http_loopback && core::is_loopback_http(url);
}

}  // namespace

RegistryConfig registry_config_default() {
    const auto& e = core::endpoints().ext_registry;
    return {e.base, e.site_origin, e.plain_http_loopback};
}

// The clock is kept by reference and must outlive the registry. The executor is kept for the
// timers of the icon gate.
Registry::Registry(core::Runtime& runtime, RegistryConfig cfg, const core::Clock& clk)
    : config(std::move(cfg)), clock(clk), executor_(runtime.io_executor()) {}

// A deadline that has passed is still returned, so the caller must compare it with the clock, as
// reg_get does.
std::optional<std::chrono::steady_clock::time_point> Registry::deadline(const std::string& base) {
    std::lock_guard lock(rate_mutex_);
    const auto it = deadlines_.find(base);
    if (it == deadlines_.end()) return std::nullopt;
    return it->second;
}

void Registry::set_deadline(const std::string& base, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(rate_mutex_);
    deadlines_[base] = at;
}

// Returns a copy made under the lock, so a later clear of the map leaves the caller's tag and body
// intact.
std::optional<std::pair<std::string, std::string>> Registry::cached(const std::string& url) {
    std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(url);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void Registry::cache_store(const std::string& url, std::string etag, std::string body) {
    std::lock_guard lock(cache_mutex_);
    // The size is tested before the insert, so a store that finds 65 entries leaves only its own,
    // even if it would have replaced one of them.
    if (cache_.size() >= 65) cache_.clear();
    cache_[url] = {std::move(etag), std::move(body)};
}

// The outer optional tells whether the key has an entry, the inner one whether that entry holds an
// icon. An empty outer value means the registry must be asked; an empty inner one means the answer
// is already known to be none.
std::optional<std::optional<std::string>> Registry::icon(const std::string& key) {
    std::lock_guard lock(icon_mutex_);
    const auto it = icons_.find(key);
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

void Registry::icon_store(const std::string& key, std::optional<std::string> value) {
    std::lock_guard lock(icon_mutex_);
    icons_[key] = std::move(value);
}

core::Task<void> Registry::icon_gate_acquire() {
    std::shared_ptr<boost::asio::steady_timer> wait;
    {
        std::lock_guard lock(gate_mutex_);
        if (!gate_held_) {
            gate_held_ = true;
            co_return;
        }
        // With the latest possible expiry the timer acts as a plain signal that a cancel
        // completes. The queue and this coroutine share ownership, so the timer outlives its
        // removal from the queue.
        wait = std::make_shared<boost::asio::steady_timer>(executor_, boost::asio::steady_timer::time_point::max());
        gate_waiters_.push_back(wait);
    }
    // Woken by the release that hands the gate over (a cancelled wait).
    boost::system::error_code ec;
    // The cancel arrives as an error code; without redirect_error it would be thrown here. The
    // mutex was released at the end of the block above, so it is not held while the coroutine is
    // suspended.
    co_await wait->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

void Registry::icon_gate_release() {
    std::lock_guard lock(gate_mutex_);
    // The flag is cleared only when nobody waits. Clearing it during a handover would let a
    // newcomer take the gate beside the woken waiter.
    if (gate_waiters_.empty()) {
        gate_held_ = false;
        return;
    }
    // The gate passes straight to the first waiter; it stays held.
    gate_waiters_.front()->cancel();
    gate_waiters_.pop_front();
}

void Registry::prepared_store(const std::string& sha256, PreparedRelease release) {
    std::lock_guard lock(prepared_mutex_);
    // Finding 4 entries empties the map first, so a release prepared earlier may be gone by the
    // time it is asked for; prepared_take then returns nothing.
    if (prepared_.size() >= 4) prepared_.clear();
    prepared_[sha256] = std::move(release);
}

std::optional<PreparedRelease> Registry::prepared_take(const std::string& sha256) {
    std::lock_guard lock(prepared_mutex_);
    const auto it = prepared_.find(sha256);
    if (it == prepared_.end()) return std::nullopt;
    // Moved out and erased under one lock, so a stored release can be taken once.
    PreparedRelease out = std::move(it->second);
    prepared_.erase(it);
    return out;
}

// Reads the header as whole seconds and keeps the result between 1 and 3600: "120" gives 120, "0"
// gives 1 and "7200" gives 3600. A missing header, a date or any other text that is not a number
// gives 60.
std::uint64_t retry_after_seconds(const std::optional<std::string>& header) {
    if (!header || !printable_header(*header)) return 60;
    std::string_view t = *header;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 60;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 60;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that v * 10 + d still fits in 64 bits; a wrapped value could
        // turn a huge wait into a short one.
        if (v > (UINT64_MAX - d) / 10) return 60;
        v = v * 10 + d;
    }
    if (v == 0) return 1;
    return std::min<std::uint64_t>(v, 3600);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<RegAnswer> reg_get(core::HttpEngine& http, Registry& reg, RegRequest request) {
    const std::string base = reg.config.base;
    // An earlier 429 blocks every route of the same base without a request, including documents
    // that are in the cache.
    if (const auto until = reg.deadline(base)) {
        const auto now = reg.clock.steady();
        if (now < *until) {
            // The cast drops the fraction, so one second is added to keep the reported wait from
            // ending early: 12.3 s left is reported as 13.
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*until - now).count();
            fail("reg_rate_limited", std::to_string(left + 1));
        }
    }
    const std::string url = base + request.route;
    // HTTPS only; the one exception is a registry moved to this machine for a local check.
    if (url.rfind("https://", 0) != 0 && !plain_http_allowed(reg, url)) fail("reg_offline");
    core::HttpSpec spec;
    spec.url = url;
    spec.user_agent = "qel-vode/" + core::app_version();
    spec.total_timeout = std::chrono::seconds(20);
    spec.headers.emplace_back("Accept", "application/json");
    if (request.body) {
        spec.method = "POST";
        spec.headers.emplace_back("Content-Type", "application/json");
        spec.body = request.body->dump();
    }
    if (request.etag) spec.headers.emplace_back("If-None-Match", *request.etag);
    core::HttpExchange ex(http, std::move(spec), http.runtime().stop_token());
    if (co_await ex.head() != core::HttpExchange::Step::Ready) fail("reg_offline");
    const long status = ex.status();
    // Accepted only when a tag was sent, because the caller then holds the body. An unrequested
    // 304 falls through to reg_http.
    if (status == 304 && request.etag) co_return RegAnswer{true, {}, std::nullopt};
    if (status == 404) fail("reg_not_found");
    if (status == 410) fail("reg_gone");
    if (status == 429) {
        const auto wait = retry_after_seconds(ex.header("Retry-After"));
        // The deadline is stored before failing, so the calls that follow are stopped at the top
        // of this function.
        reg.set_deadline(base, reg.clock.steady() + std::chrono::seconds(wait));
        fail("reg_rate_limited", std::to_string(wait));
    }
    if (status < 200 || status > 299) fail("reg_http", std::to_string(status));
    RegAnswer answer;
    // A tag with other bytes is dropped, since a kept tag is later sent back in If-None-Match.
    // Without a tag reg_get_json does not cache the body.
    if (auto tag = ex.header("ETag"); tag && printable_header(*tag)) answer.etag = *tag;
    // A declared length over the cap ends the exchange before any of the body is read. The loop
    // below counts again, because the header may be absent.
    if (const auto length = ex.content_length(); length && *length > request.cap) {
        ex.abort();
        fail("reg_too_large");
    }
    std::string piece;
    while (true) {
        const auto step = co_await ex.next_piece(piece);
        if (step == core::HttpExchange::Step::End) break;
        if (step != core::HttpExchange::Step::Piece) fail("reg_offline");
        // Tested before appending, so the body held never exceeds the cap; exactly the cap is
        // accepted.
        if (answer.body.size() + piece.size() > request.cap) {
            ex.abort();
            fail("reg_too_large");
        }
        answer.body += piece;
    }
    co_return answer;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<std::string> reg_get_json(core::HttpEngine& http, Registry& reg, std::string route) {
    const std::string url = reg.config.base + route;
    // This copy stays valid across the request, so the body is still there for a 304 even if
    // another call clears the cache meanwhile.
    const auto entry = reg.cached(url);
    RegRequest request{route, std::nullopt, entry ? std::optional(entry->first) : std::nullopt, kDocumentCap};
    auto op = reg_get(http, reg, std::move(request));
    RegAnswer answer = co_await std::move(op);
    if (answer.not_modified) co_return entry->second;
    if (answer.etag) reg.cache_store(url, *answer.etag, answer.body);
    co_return std::move(answer.body);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<std::string> reg_get_conditional(core::HttpEngine& http, Registry& reg, std::string route, std::uint64_t cap) {
    // Sends no tag and leaves the document cache alone, so each call transfers the body again.
    auto op = reg_get(http, reg, RegRequest{std::move(route), std::nullopt, std::nullopt, cap});
    RegAnswer answer = co_await std::move(op);
    co_return std::move(answer.body);
}

// The type is judged by the leading bytes alone. A WebP needs at least 13 bytes, one more than the
// 12 of its RIFF header.
std::optional<std::string> reg_icon_check(std::string_view b) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    const char* type = nullptr;
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) type = "image/png";
    else if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") type = "image/webp";
    else if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) type = "image/jpeg";
    if (!type) return std::nullopt;
    return std::string("data:") + type + ";base64," + core::base64_encode(core::as_bytes(b));
}

std::string reg_list_query(std::string_view q) {
    // Text that is not valid UTF-8 counts as an empty query. Trimming comes before the cut, so
    // leading spaces do not use up the 100 characters.
    const std::string trimmed(core::utf8_prefix(core::trim_unicode_space(core::valid_utf8(q) ? q : std::string_view{}), 100));
    return core::url_percent_encode(trimmed);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<nlohmann::ordered_json> ext_reg_list(core::HttpEngine& http, Registry& reg, std::string q, std::uint32_t page) {
    // Page 0 becomes 1 and anything above 1000 becomes 1000.
    const std::uint32_t p = page == 0 ? 1 : std::min<std::uint32_t>(page, 1000);
    std::string route = "/list?q=" + reg_list_query(q) + "&sort=updated&page=" + std::to_string(p) + "&per_page=24";
    auto op = reg_get_json(http, reg, std::move(route));
    const std::string body = co_await std::move(op);
    auto read = list_page_read(body);
    if (!read) fail("reg_bad_format");
    co_return reg_list_serialize(list_clean(std::move(*read), reg.config.site_origin));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<nlohmann::ordered_json> ext_reg_detail(core::HttpEngine& http, Registry& reg, std::string id) {
    // A malformed id gets the same answer as an unknown one, and no request is made.
    if (!valid_ext_id(id)) fail("reg_not_found");
    auto op = reg_get_json(http, reg, "/ext/" + id);
    const std::string body = co_await std::move(op);
    auto read = detail_read(body);
    if (!read) fail("reg_bad_format");
    auto clean = detail_clean(std::move(*read), id, reg.config.site_origin);
    if (!clean) fail("reg_bad_format");
    co_return reg_detail_serialize(*clean);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, reg outlive the runtime's tasks
core::Task<std::optional<std::string>> ext_reg_icon(core::HttpEngine& http, Registry& reg, std::string id,
                                                    std::string version) {
    if (!valid_ext_id(id) || !valid_release_version(version)) co_return std::nullopt;
    co_await reg.icon_gate_acquire();
    // Gives the gate back on each return and on a throw. It is declared right after the acquire,
    // so it never releases a gate this call does not hold.
    struct Release {
        Registry& reg;
        ~Release() { reg.icon_gate_release(); }
    } release{reg};
    const std::string key = reg.config.base + "|" + id + "@" + version;
    // Looked up only once the gate is held, so a call that waited behind another for the same icon
    // finds that call's result.
    if (auto hit = reg.icon(key)) co_return *hit;
    std::optional<std::string> value;
    std::optional<std::string> error;
    try {
        auto op = reg_get_conditional(http, reg, "/ext/" + id + "/" + version + "/icon", kIconCap);
        value = reg_icon_check(co_await std::move(op));
    } catch (const Error& e) {
        // Not found and gone are lasting answers and are stored as no icon. Other errors are
        // rethrown below before the store, so the next call asks again.
        if (!is_ext_err(e, "reg_not_found") && !is_ext_err(e, "reg_gone")) error = e.what();
    }
    if (error) throw Error(*error);
    reg.icon_store(key, value);
    co_return value;
}

}  // namespace ovik::extensions
