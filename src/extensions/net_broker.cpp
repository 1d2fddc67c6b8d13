/*
 * Carries an extension's network request from its JSON form to a sent request, a refusal or a plan
 * held for the user. net_request gathers grants and rules on the blocking pool, asks
 * ext_net_decide for a verdict, builds the plan, and lets net_plan_hold either store it or hand it
 * back for sending. net_answer later takes the stored plan out, checks the rules as they are by
 * then, and sends or refuses it. The held plans, the denial streak and the rate limit live in
 * NetTables and are reached through NetState::with.
 */
#include "extensions/net_broker.hpp"

#include <algorithm>

#include "db/db.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/ext_state.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/load.hpp"
#include "extensions/net_send.hpp"
#include "models/url_parts.hpp"

namespace ovik::extensions {
namespace {

using OJson = nlohmann::ordered_json;

// Scope "all" is narrowed to the current chat: with vode_id "7" it becomes "vode:7", while
// "card:3" stays as it is. An allow rule made from an "all" scope therefore covers one chat.
std::string place_of(const std::string& scope, const std::string& vode_id) {
    return scope == "all" ? "vode:" + vode_id : scope;
}

Outcome refused(NetLogEntry log, std::string error) {
    Outcome o;
    o.error = std::move(error);
    o.log = std::move(log);
    return o;
}

// A URL that cannot be judged counts as needing the user. That does not put it up for review,
// since building the plan refuses it before net_plan_hold stores anything.
bool needs_user(const RequestContext& ctx, const ExtRequest& req) {
    if (ctx.rules.level == NetLevel::Ask) return true;
    const auto url = models::parse_url(req.url);
    if (!url || url->host.empty() || url->effective_port == 0) return true;
    // A local service matches on host and port together and needs no review, unless the level is
    // Ask, which was answered above.
    for (const auto& l : ctx.rules.local)
        if (l.host == url->host && l.port == url->effective_port) return false;
    std::vector<std::string> places;
    for (const auto& s : ctx.scopes) places.push_back(place_of(s, ctx.vode_id));
    // A rule applies when its host is the same and its place is EVERY_VODE or one of this
    // request's places.
    for (const auto& [place, host] : ctx.rules.allowed) {
        if (host != url->host) continue;
        if (place == EVERY_VODE || std::find(places.begin(), places.end(), place) != places.end()) return false;
    }
    return true;
}

// The stored local services as the check normalises them now; those that fail it are dropped.
std::vector<LocalService> locals_of(const NetRules& rules) {
    std::vector<LocalService> out;
    for (const auto& l : rules.local)
        if (auto n = local_service_of(l.host, l.port)) out.push_back(std::move(*n));
    return out;
}

}  // namespace

// Blocks are tested first, so a blocked request takes nothing from the rate limit. Neither does a
// background request that needs approval, because it leaves through the form check.
Verdict ext_net_decide(NetState& net, const RequestContext& ctx, const ExtRequest& req) {
    const auto now = net.now();
    const auto now_ms = net.now_ms();
    return net.with([&](NetTables& t) -> Verdict {
        auto line = [&](const char* decision, const NetError* e = nullptr) {
            return net_log_from_request(now_ms, req, decision, e);
        };
        if (ctx.block_net || ctx.rules.level == NetLevel::Blocked || net_streak_blocked(t, ctx.id, ctx.vode_id))
            return {refused(line("blocked"), "net_blocked")};
        const bool review = needs_user(ctx, req);
        // A request the user started may go on to a review; one that needs no review goes on
        // whoever started it. Both pay the rate limit here, before a name lookup is spent on them.
        if (!review || ctx.user_started) {
            if (!net_rate_take(t, ctx.id, now)) return {refused(line("rate_limited"), "net_rate_limited")};
            return {std::nullopt, review};
        }
        // Code the user did not start: only the request's form is tested, no name looked up.
        const auto form = net.builder().check_form(req, ctx.usable, locals_of(ctx.rules));
        const auto* e = std::get_if<NetError>(&form);
        // check_form resolves no names, so net_dns is the sign that a request to a named host is
        // well formed. Such a request is reported as needing approval; other errors mean the
        // request itself is invalid.
        if (e == nullptr || e->code == "net_dns") return {refused(line("needs_approval"), "net_needs_approval")};
        return {refused(line("invalid", e), net_error_code(*e))};
    });
}

// A failed build is logged and refused whether or not a review was due, so the user is shown
// complete plans alone.
std::variant<Outcome, RequestPlan> net_plan_hold(NetState& net, const RequestContext& ctx, const ExtRequest& req,
                                                 bool review, PlanResult built) {
    if (auto* e = std::get_if<NetError>(&built))
        return refused(net_log_from_request(net.now_ms(), req, "invalid", e), net_error_code(*e));
    RequestPlan plan = std::move(std::get<RequestPlan>(built));
    if (!review) return plan;
    const auto now = net.now();
    return net.with([&](NetTables& t) -> Outcome {
        // Expired plans go first, so that a live one is pushed out only when the table is still
        // full.
        std::erase_if(t.plans, [&](const auto& p) { return now - p.second.held_at >= PLAN_TTL; });
        // Leaves room for one more, so the table holds at most PLANS_MAX plans after the insert.
        // The limit is shared by the extensions, and the plan held longest gives way.
        while (t.plans.size() >= PLANS_MAX) {
            auto oldest = std::min_element(t.plans.begin(), t.plans.end(), [](const auto& a, const auto& b) {
                return a.second.held_at < b.second.held_at;
            });
            t.plans.erase(oldest);
        }
        const std::string id = net_plan_id();
        const std::string& scope = ctx.scopes.front();
        // The plan is copied here and moved into the review below; in the other order the stored
        // plan would be empty. What the user sees and what is later sent are thus the same plan.
        HeldPlan held{ctx.id, ctx.vode_id, scope, place_of(scope, ctx.vode_id), plan, now};
        Outcome o;
        o.review = Review{id, std::move(plan), held.place};
        t.plans.emplace(id, std::move(held));
        return o;
    });
}

AnswerAction ext_net_answer_apply(NetState& net, const std::string& id, const std::string& plan_id, Answer answer,
                                  bool block_net, NetLevel level) {
    const auto now = net.now();
    const auto now_ms = net.now_ms();
    return net.with([&](NetTables& t) -> AnswerAction {
        const auto it = t.plans.find(plan_id);
        if (it == t.plans.end()) fail("net_unknown_plan");
        HeldPlan held = std::move(it->second);
        t.plans.erase(it);  // every answer consumes the plan
        // The entry is already out of the table, so an expired plan or a wrong extension id uses
        // it up too.
        if (held.ext_id != id || now - held.held_at >= PLAN_TTL) fail("net_unknown_plan");
        AnswerAction a;
        // The rules may have changed while the plan waited, so the blocks are tested again before
        // the answer counts towards the streak.
        if (block_net || level == NetLevel::Blocked || net_streak_blocked(t, id, held.vode_id)) {
            a.done = refused(net_log_from_plan(now_ms, held.plan, "blocked"), "net_blocked");
            return a;
        }
        // Both kinds of answer are noted, with a flag for denial. The result matters in the Deny
        // case, where it tells the caller that this denial completed the streak.
        const bool completed = net_streak_note(t, id, held.vode_id, answer == Answer::Deny);
        switch (answer) {
            case Answer::Deny: {
                auto log = net_log_from_plan(now_ms, held.plan, "denied");
                a.done = refused(std::move(log), "net_denied");
                a.done->streak_blocked = completed;
                return a;
            }
            case Answer::Once: a.decision = "allowed_once"; break;
            case Answer::Always:
                a.decision = "allowed_host";
                // For a plan held under scope "all" in chat "7", Always stores ("vode:7", host)
                // and AlwaysAll stores (EVERY_VODE, host). The host must be copied before the plan
                // is moved out below.
                a.allow.emplace(held.place, held.plan.host);
                break;
            case Answer::AlwaysAll:
                a.decision = "allowed_host";
                a.allow.emplace(std::string(EVERY_VODE), held.plan.host);
                break;
        }
        a.send = std::move(held.plan);
        return a;
    });
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): net, http, ext, vault, db outlive the runtime's tasks
core::Task<OJson> net_request(core::HttpEngine& http, ExtState& ext, vault::Vault& vault, db::Db& db, NetState& net,
                              std::string id, std::string vode_id, std::vector<std::string> scopes, bool user_started,
                              nlohmann::json request) {
    auto& rt = http.runtime();
    const auto req = ext_request_read(request);
    if (!req) fail("bad_request");
    // Readiness, grants and rules are database work: on the blocking pool, never on the loop.
    RequestContext ctx = co_await rt.run_blocking([&]() -> RequestContext {
        const Manifest m = ext_manifest_for_run(ext, vault, db, id);
        const auto grants = ext_grants_load(vault, db, id, vode_id, scopes);
        RequestContext c{id, vode_id, scopes, usable_hosts(grants, id, scopes, m.net, m.optional), {}, user_started, false};
        {
            auto conn = db.lock();
            ext_tables_ensure(*conn);
            c.rules = ext_net_rules_load(*conn, id);
        }
        c.block_net = ext_block_net_read(vault, db);
        return c;
    });
    const Verdict verdict = ext_net_decide(net, ctx, *req);
    if (verdict.done) co_return outcome_json(*verdict.done);
    auto built = co_await net.builder().plan_async(rt, *req, ctx.usable, locals_of(ctx.rules));
    auto held = net_plan_hold(net, ctx, *req, verdict.review, std::move(built));
    if (auto* o = std::get_if<Outcome>(&held)) co_return outcome_json(*o);
    // No review took place on this path, so the request is sent under the decision "allowed_host".
    auto perform = net_request_perform(http, net, std::move(std::get<RequestPlan>(held)), "allowed_host");
    auto sent = co_await std::move(perform);
    co_return outcome_json(sent);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): net, http, ext, vault, db outlive the runtime's tasks
core::Task<OJson> net_answer(core::HttpEngine& http, ExtState& ext, vault::Vault& vault, db::Db& db, NetState& net,
                             std::string id, std::string plan_id, Answer answer) {
    auto& rt = http.runtime();
    auto drop = [&] { net.with([&](NetTables& t) { t.plans.erase(plan_id); }); };
    std::optional<std::pair<std::string, std::string>> held;  // (chat, scope) of the extension's plan
    // Notes the chat and scope without taking the plan. If the plan is missing or belongs to
    // another extension, held stays empty and ext_net_answer_apply gives the error.
    net.with([&](NetTables& t) {
        const auto it = t.plans.find(plan_id);
        if (it != t.plans.end() && it->second.ext_id == id) held.emplace(it->second.vode_id, it->second.scope);
    });
    struct Read {
        NetRules rules;
        bool block_net = false;
    };
    const Read read = co_await rt.run_blocking([&]() -> Read {
        try {
            // Called for its checks alone: when the extension may no longer run, the plan is
            // dropped and the same error goes on to the caller.
            ext_manifest_for_run(ext, vault, db, id);
        } catch (...) {
            drop();
            throw;
        }
        if (held) {
            try {
                // The grants are not used; loading them shows that the extension still has access
                // to that chat and scope. A failure drops the plan and is reported as "denied".
                ext_grants_load(vault, db, id, held->first, {held->second});
            } catch (const std::exception&) {
                drop();
                fail("denied");
            }
        }
        Read r;
        {
            auto conn = db.lock();
            ext_tables_ensure(*conn);
            r.rules = ext_net_rules_load(*conn, id);
        }
        r.block_net = ext_block_net_read(vault, db);
        return r;
    });
    // Looks the plan up afresh, since it may have expired or been pushed out during the database
    // work.
    AnswerAction action = ext_net_answer_apply(net, id, plan_id, answer, read.block_net, read.rules.level);
    if (action.done) co_return outcome_json(*action.done);
    // The rule is stored before the request is sent, so the user's "always" stands even if the
    // sending fails.
    if (action.allow) {
        co_await rt.run_blocking([&] {
            auto conn = db.lock();
            ext_tables_ensure(*conn);
            ext_net_allow_insert(*conn, id, action.allow->first, action.allow->second);
        });
    }
    auto perform = net_request_perform(http, net, std::move(*action.send), action.decision);
    auto sent = co_await std::move(perform);
    co_return outcome_json(sent);
}

}  // namespace ovik::extensions
