#pragma once
// The network broker's decision: every extension request is checked against the user's rules,
// the denial streak and the rate limit, then refused, sent at once, or held for the user's
// review with its exact plan; the answer to a review sends that plan or refuses it.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "extensions/net_answer.hpp"
#include "extensions/net_rules.hpp"
#include "extensions/net_state.hpp"

namespace ovik::db {
class Db;
}
namespace ovik::vault {
class Vault;
}

namespace ovik::extensions {

class ExtState;

struct RequestContext {
    std::string id;
    std::string vode_id;
    std::vector<std::string> scopes;
    std::vector<std::string> usable;
    NetRules rules;
    bool user_started = false;
    bool block_net = false;
};

// A finished Outcome, or the verdict to build the plan (with or without the user's review).
struct Verdict {
    std::optional<Outcome> done;
    bool review = false;
};
Verdict ext_net_decide(NetState& net, const RequestContext& ctx, const ExtRequest& req);

// A finished Outcome (invalid request, or held), or the plan to send now.
std::variant<Outcome, RequestPlan> net_plan_hold(NetState& net, const RequestContext& ctx, const ExtRequest& req,
                                                 bool review, PlanResult built);

struct AnswerAction {
    std::optional<Outcome> done;
    std::optional<RequestPlan> send;
    std::string decision;
    std::optional<std::pair<std::string, std::string>> allow;  // (place, host)
};
// ext_err:net_unknown_plan for no plan, another extension's, or an expired one.
AnswerAction ext_net_answer_apply(NetState& net, const std::string& id, const std::string& plan_id, Answer answer,
                                  bool block_net, NetLevel level);

// The command bodies.
core::Task<nlohmann::ordered_json> net_request(core::HttpEngine& http, ExtState& ext, vault::Vault& vault, db::Db& db,
                                               NetState& net, std::string id, std::string vode_id,
                                               std::vector<std::string> scopes, bool user_started,
                                               nlohmann::json request);
core::Task<nlohmann::ordered_json> net_answer(core::HttpEngine& http, ExtState& ext, vault::Vault& vault, db::Db& db,
                                              NetState& net, std::string id, std::string plan_id, Answer answer);

}  // namespace ovik::extensions
