/*
 * Runs one sync round on request and reduces its outcome to a single result word. sync_now_run
 * resets the shared schedule, runs the round, calls the room seam, then has sync_now_first judge
 * the summary and sync_now_final correct that answer with the copying still under way;
 * sync_now_json shapes it for output. The two text functions turn refusals and raw failure texts
 * into the sentence an "error" result carries.
 */
#include "sync/round/sync_now.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "sync/state/sync_context.hpp"

namespace ovik::sync {
namespace {

constexpr const char* kUnreachable = "The sync server could not be reached.";

}  // namespace

std::string sync_relay_refusal_text(RelayRefusal refusal) {
    switch (refusal) {
        case RelayRefusal::Full: return "The sync server is full right now. Try again later.";
        case RelayRefusal::Forbidden:
            return "The sync server refused this device. Check that your Qel Vevu account is verified.";
        case RelayRefusal::TooLarge: return "A change is too large for the sync server.";
        case RelayRefusal::SlowDown: break;
    }
    return relay_refusal_word(refusal);
}

std::string sync_relay_error_text(std::string_view failure) {
    if (failure.starts_with("the relay answered")) return kUnreachable;
    if (failure.find("error sending request") != std::string_view::npos || failure.find("timed out") != std::string_view::npos)
        return kUnreachable;
    // Only the part before the first brace or line break is kept, so a JSON body stays out of the
    // sentence: "upload failed: {...}" is cut to "upload failed: " and ends as "upload failed".
    // With no such character, find_first_of gives npos and the whole text stays.
    std::string_view cut = failure.substr(0, failure.find_first_of("{\r\n"));
    // Colons and blanks at the end go together, so a text of nothing else comes out empty.
    std::string_view text = core::trim_unicode_space(cut);
    while (!text.empty() && text.back() == ':') {
        text.remove_suffix(1);
        text = core::trim_unicode_space(text);
    }
    return std::string(text);
}

SyncNow sync_now_first(const RoundSummary& round) {
    SyncNow out;
    // The order of the tests decides: a round that brought something is "got" even if it was also
    // slow or had problems.
    if (!round.from.empty()) {
        out.result = "got";
        out.from = round.from;
    } else if (round.slow) {
        out.result = "slow";
    } else if (round.transports > 0 && round.problems.empty()) {
        out.result = "up_to_date";
    } else {
        out.result = "error";
        // Without problems, this branch is reached only when no transport was counted. Otherwise a
        // refusal takes precedence over the first problem's text.
        if (round.problems.empty()) out.error = kNoTransportText;
        else if (round.first_refusal) out.error = sync_relay_refusal_text(*round.first_refusal);
        else out.error = sync_relay_error_text(round.problems.front());
    }
    return out;
}

SyncNow sync_now_final(SyncNow first, const Progress& progress, const RoundLeft& left) {
    if (first.result == "slow" || first.result == "error") return first;
    if (!progress.copying.empty() || left.any) {
        // Items left for a later round are not up to date: they still come.
        first.result = "working";
        // The senders named by "got" give way to the devices still copying; names from `left` join
        // only if not listed yet.
        first.from.clear();
        for (const auto& c : progress.copying) first.from.push_back(c.name);
        for (const auto& name : left.from)
            if (std::find(first.from.begin(), first.from.end(), name) == first.from.end()) first.from.push_back(name);
    } else if (first.result == "up_to_date" && !progress.waiting.empty()) {
        first.result = "waiting";
        for (const auto& [device, name] : progress.waiting) first.from.push_back(name);
    }
    return first;
}

SyncNow sync_now_run(const RoundCtx& ctx) {
    SyncSchedule& schedule = ctx.state.schedule;
    bool screen = false;
    {
        std::lock_guard hold(schedule.mu);
        screen = schedule.screen_open;
    }
    {
        // A fresh check and a fresh post for the loop, even when the round fails.
        const std::int64_t now = round_now_ms(ctx.clock);
        std::lock_guard hold(schedule.mu);
        schedule.step = 0;
        // The next idle check moves five minutes (300,000 ms) ahead. The lock is released before
        // the round, and `pending` is cleared before it too, so a change flagged while the round
        // runs is not wiped here.
        schedule.idle_due = now + 300'000;
        schedule.last_post = now;
        schedule.pending = false;
    }
    const RoundSummary round = sync_notes_round(ctx, RoundFlags{true, screen, true, true}, true);
    // The seam is empty until registered, and calling an empty std::function would throw.
    if (ctx.state.round.room_check) ctx.state.round.room_check(true);
    const SyncNow first = sync_now_first(round);
    const DeviceIdentity identity = ctx.identity ? ctx.identity() : sync_context_get(ctx.state, ctx.root);
    return sync_now_final(first,
                          still_coming(ctx.vault, ctx.db, identity.id, round_now_ms(ctx.clock), &ctx.state.live_pending,
                                       ctx.state.pics_pending.progress(ctx.db)),
                          round.left);
}

nlohmann::ordered_json sync_now_json(const SyncNow& now) {
    return {{"result", now.result}, {"from", now.from}, {"error", now.error ? nlohmann::ordered_json(*now.error) : nullptr}};
}

}  // namespace ovik::sync
