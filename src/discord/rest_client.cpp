/*
 * Carries a Discord REST call from request to sorted result, trying again after a rate limit.
 * discord_rest_send builds the request once, runs each attempt through exchange_once and
 * classifies the answer as success, rate limited or failed; discord_rest_call is the same without
 * an attachment. Only status 429 leads to another attempt, while an unanswered request or another
 * error status ends the call at once. These outcomes come back in DiscordRestResult and are not
 * thrown, so callers have to check ok() and use the message.
 */
#include "discord/rest_client.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_version.hpp"
#include "core/json_strict.hpp"

namespace ovik::discord {
namespace asio = boost::asio;
namespace {

constexpr int kAttempts = 3;
// In seconds. A longer wait asked for by Discord is not sat out; the call ends as rate limited and
// hands the time to the caller.
constexpr double kLongestWait = 30.0;
// The floor for a zero, tiny or negative retry_after, which would otherwise lead to an immediate
// repeat.
constexpr double kShortestWait = 0.05;
constexpr auto kRequestLimit = std::chrono::seconds(30);

// A body that is empty or not valid JSON is no error here: callers treat it as a reply without
// content, or fall back to a default wait or text.
std::optional<nlohmann::json> parse_json(std::string_view body) {
    if (body.empty()) return std::nullopt;
    try {
        return core::json_read_strict(body);
    } catch (...) {
        return std::nullopt;
    }
}

// Status and body carry meaning only when answered is true; a failed exchange leaves status 0 and
// an empty body.
struct Answer {
    bool answered = false;
    long status = 0;
    std::string body;
};

// The request as every attempt sends it: the body's text is made once, not per attempt.
core::HttpSpec request_spec(const RestTarget& target, const std::string& method, const std::string& url,
                            const std::optional<std::string>& token, const std::optional<nlohmann::json>& body,
                            const std::optional<PostAttachment>& attachment) {
    core::HttpSpec spec;
    spec.method = method;
    spec.url = url;
    spec.user_agent = target.user_agent;
    spec.total_timeout = kRequestLimit;
    // Absent for webhook calls, whose path holds their own token.
    if (token) spec.headers.emplace_back("Authorization", "Bot " + *token);
    // With a picture the JSON moves into the form field "payload_json" next to the file. An
    // attachment without a body is not sent at all, since neither branch applies.
    if (body && attachment) {
        spec.form.push_back({"payload_json", body->dump(), std::nullopt, std::nullopt});
        spec.form.push_back({"files[0]", attachment->bytes, attachment->filename,
                             discord_attachment_mime(attachment->filename)});
    } else if (body) {
        spec.headers.emplace_back("Content-Type", "application/json");
        spec.body = body->dump();
    }
    return spec;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the engine outlives the runtime's tasks
core::Task<Answer> exchange_once(core::HttpEngine& engine, core::HttpSpec spec) {
    // The head and the (small) answer in one hand-off to the engine and back.
    core::HttpExchange exchange(engine, std::move(spec));
    Answer answer;
    const auto got = co_await exchange.whole(answer.body);
    if (got.head != core::HttpExchange::Step::Ready) {
        answer.body.clear();
        co_return answer;
    }
    // From here on the status decides, even if reading the body fails: a 200 with a broken body is
    // still a success, only with a null reply. Treating it as unanswered would report a failure
    // for a message Discord has accepted.
    answer.answered = true;
    answer.status = exchange.status();
    // A body that could not be read whole counts as empty.
    if (got.body != core::HttpExchange::Step::End) answer.body.clear();
    co_return answer;
}

// The rate-limit wait; the program's stop ends it early (the next request is then aborted).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<void> wait_seconds(core::Runtime& rt, double secs) {
    auto executor = co_await asio::this_coro::executor;
    // Shared with the stop callback below, so the timer exists for as long as the callback can
    // reach it.
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(secs)));
    core::CancelOnStop on_stop(rt.stop_token(), executor, [timer] { timer->cancel(); });
    boost::system::error_code ec;
    // A cancelled timer reports through ec and does not throw, so an early end looks like a
    // finished wait and the caller's loop goes on.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

RestTarget rest_target(core::HttpEngine& engine, const DiscordConfig& config) {
    // Follows the form Discord asks of bots: the word DiscordBot, then a URL and a version in
    // parentheses.
    return RestTarget{engine, config.api_base, "DiscordBot (" + config.product_url + ", " + core::app_version() + ")"};
}

std::string discord_status_text(long status, std::string_view body) {
    // These three get a fixed text whatever the body says. For other codes Discord's own "message"
    // is preferred, and without one the number is shown: status 500 with an empty body gives
    // "Discord answered with an error (500)."
    switch (status) {
        case 401: return "Discord did not accept the bot token. Copy it again from the developer portal.";
        case 403: return "The bot is missing a permission it needs in that channel.";
        case 404: return "Discord could not find that channel or message.";
        default: break;
    }
    if (auto j = parse_json(body); j && j->is_object()) {
        if (auto it = j->find("message"); it != j->end() && it->is_string())
            return "Discord said: " + it->get<std::string>();
    }
    return "Discord answered with an error (" + std::to_string(status) + ").";
}

std::string discord_attachment_mime(std::string_view filename) {
    // Compares lower-case endings only, which suits names made by discord_attachment_name. Its
    // fallback ending, webp, is the fallback type here too.
    const auto dot = filename.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? filename : filename.substr(dot + 1);
    if (ext == "png") return "image/png";
    if (ext == "jpg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    return "image/webp";
}

core::Task<DiscordRestResult> discord_rest_send(RestTarget target, std::string method, std::string path,
                                                std::optional<std::string> token, std::optional<nlohmann::json> body,
                                                std::optional<PostAttachment> attachment) {
    const core::HttpSpec spec = request_spec(target, method, target.api_base + path, token, body, attachment);
    DiscordRestResult result;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The request is passed by value, so each attempt consumes its own copy and spec stays
        // intact for the next.
        auto once = exchange_once(target.engine, spec);
        const Answer answer = co_await std::move(once);
        if (!answer.answered) {
            result.kind = RestKind::Failed;
            result.message = kUnreachableText;
            result.status = 0;
            break;
        }
        // Clamped first because a plain narrowing to 16 bits would wrap an out-of-range value into
        // a different status.
        result.status = static_cast<std::uint16_t>(std::clamp(answer.status, 0L, 65535L));
        if (answer.status == 429) {
            // One second is assumed when the answer names no numeric retry_after.
            double retry_after = 1.0;
            if (auto j = parse_json(answer.body); j && j->is_object()) {
                if (auto it = j->find("retry_after"); it != j->end() && it->is_number()) retry_after = it->get<double>();
            }
            // The last attempt does not wait, as no request would follow. With a retry_after of 2
            // on each answer, the call waits 2 seconds twice and then returns RateLimited with 2
            // after the third.
            if (retry_after > kLongestWait || attempt == kAttempts) {
                result.kind = RestKind::RateLimited;
                result.message = kRateLimitedText;
                result.retry_after = retry_after;
                break;
            }
            auto wait = wait_seconds(target.engine.runtime(), std::max(retry_after, kShortestWait));
            co_await std::move(wait);
            continue;
        }
        if (answer.status >= 200 && answer.status <= 299) {
            result.kind = RestKind::Ok;
            // Success without a JSON body, such as a 204, leaves a null reply, so callers must not
            // expect an object.
            result.reply = parse_json(answer.body).value_or(nlohmann::json());
            break;
        }
        result.kind = RestKind::Failed;
        result.message = discord_status_text(answer.status, answer.body);
        break;
    }
    // The loop is left by break and not by return, so this runs for each outcome; a co_return
    // inside the loop would skip it.
    if (token) std::fill(token->begin(), token->end(), '\0');
    co_return result;
}

core::Task<DiscordRestResult> discord_rest_call(RestTarget target, std::string method, std::string path,
                                                std::optional<std::string> token, std::optional<nlohmann::json> body) {
    auto send = discord_rest_send(std::move(target), std::move(method), std::move(path), std::move(token),
                                  std::move(body), std::nullopt);
    co_return co_await std::move(send);
}

}  // namespace ovik::discord
