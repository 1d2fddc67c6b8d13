#pragma once
// The person's "Sync now": one round at once with every request on, then a look at what is
// still arriving, answered in one word with the devices it concerns and, on failure, one
// sentence. Also the sentences the person reads for a transport's failure texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/relay/relay_refused.hpp"
#include "sync/round/notes_round.hpp"
#include "sync/round/still_coming.hpp"

namespace ovik::sync {

struct SyncNow {
    std::string result;  // "up_to_date", "got", "slow", "error", "working" or "waiting"
    std::vector<std::string> from;
    std::optional<std::string> error;
};

// The sentence for a refusal of the relay; one that has none reads as its word.
std::string sync_relay_refusal_text(RelayRefusal refusal);
// The sentence for a transport's failure text; never fails.
std::string sync_relay_error_text(std::string_view failure);

// The answer a round's summary alone gives.
SyncNow sync_now_first(const RoundSummary& round);
// The first answer with what is still arriving: first copies under way, and what a live
// session's write kept out of the round (`left`), which is still being copied too.
SyncNow sync_now_final(SyncNow first, const Progress& progress, const RoundLeft& left = {});

// The schedule writes, the round, the room seam, the progress. Fails with the round's text.
SyncNow sync_now_run(const RoundCtx& ctx);

nlohmann::ordered_json sync_now_json(const SyncNow& now);

}  // namespace ovik::sync
