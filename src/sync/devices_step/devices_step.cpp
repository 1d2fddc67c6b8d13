/*
 * Runs one pass over the group's control records on one transport and, in sync_poll_work, repeats
 * it for each transport. A device that holds the key first checks whether it is stale or has to
 * register; then membership decides whether it answers join requests or looks for grants.
 * Membership is asked again afterwards for the rotation, and a device found removed sends no
 * outbox. The steps pass their results on through the vault, the database and the Poll.
 */
#include "sync/devices_step/devices_step.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "sync/control/grants.hpp"
#include "sync/control/join_requests.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/rotation/leaving.hpp"
#include "sync/rotation/rotation.hpp"

namespace ovik::sync {
namespace {

// With `removed_only` false any entry of the device counts, even a removed one, so a removed
// device is not taken for one missing from the roster.
bool own_entry(const std::vector<Member>& roster, const std::string& id, bool removed_only) {
    return std::any_of(roster.begin(), roster.end(),
                       [&](const Member& m) { return m.device == id && (!removed_only || m.removed); });
}

// A device that holds the key and is missing from the roster adds itself, unless a removal
// is under way (a `rekey` lies in the box): then it may be the one removed.
bool registration_step(ControlCtx& ctx, SyncTransport& transport, const core::Key& key) {
    const bool stale = stale_records_apply(ctx, transport);
    // The checks run from left to right: a stale device does not register, and the box is read
    // over the transport only when the roster lacks this device.
    if (!stale && !own_entry(roster_load(ctx.vault, ctx.db), ctx.identity.id, false) &&
        control_records_read(ctx, transport, ControlBox::group(key), "rekey", true, std::nullopt).empty())
        membership_check(ctx.vault, ctx.db, ctx.files, ctx.identity, device_default_name());
    return stale;
}

void member_side(ControlCtx& ctx, PairTables& tables, SyncTransport& transport, Poll& poll) {
    auto key = sync_key_load(ctx.vault, ctx.db);
    const std::string group_code = key ? pair_group_code(*key) : std::string();
    // The key is needed only for the comparison code, so it is wiped before the transport is used.
    if (key) core::wipe(*key);
    auto answered = join_requests_answer(ctx, tables, transport);
    poll.approved = std::move(answered.approved);
    for (const auto& r : answered.waiting) {
        if (poll.requests.size() >= kPollRequestsMax) break;
        poll.requests.push_back({r.device, r.name, pair_group_code(r.public_key), group_code, r.at});
    }
}

void joining_side(ControlCtx& ctx, PairTables& tables, SyncTransport& transport, Poll& poll) {
    auto answered = grants_answer(ctx, tables, transport);
    poll.joined = answered.joined;
    for (const auto& g : answered.offers) poll.offers.push_back({g.from, pair_group_code(g.key)});
    // A refusal is looked for only when no grant was taken. What is reported comes from the
    // database, not straight from this transport.
    if (!poll.joined) join_denial_check(ctx, transport);
    poll.denied = join_denial_get(ctx.db);
}

}  // namespace

Poll devices_step(ControlCtx& ctx, PairTables& tables, SyncTransport& transport) {
    sync_gate_check(ctx.vault, ctx.db);
    Poll poll;
    if (auto key = sync_key_load(ctx.vault, ctx.db)) {
        KeyWipe wipe(*key);
        poll.stale = registration_step(ctx, transport, *key);
    }
    if (device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity))
        member_side(ctx, tables, transport, poll);
    else
        joining_side(ctx, tables, transport, poll);
    // Asked a second time because joining_side may just have made this device a member; its
    // rotation step then runs in the same pass.
    if (device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity)) {
        poll.removed = rotation_step(ctx, transport);
        poll.rotation = rotation_load(ctx.vault, ctx.db);
    }
    // A device that found itself removed stays so while its own entry says it.
    if (!poll.removed) {
        // Covers the passes in which rotation_step did not run or reported no removal; without a
        // key the roster is not consulted.
        if (auto key = sync_key_load(ctx.vault, ctx.db)) {
            core::wipe(*key);
            poll.removed = own_entry(roster_load(ctx.vault, ctx.db), ctx.identity.id, true);
        }
    }
    if (!poll.removed) outbox_process(ctx, transport);
    return poll;
}

Poll sync_poll_work(ControlCtx& ctx, PairTables& tables, const TransportList& transports) {
    Poll merged;
    bool any = false;
    std::optional<std::string> failure;
    for (const auto& t : transports) {
        try {
            poll_merge(merged, devices_step(ctx, tables, *t.transport));
            // One successful transport is enough: if the first throws and the second works, the
            // caller gets the second's findings and no error. The Poll of a step that threw is
            // lost whole.
            any = true;
        } catch (const std::exception& e) {
            if (!failure) failure = error_text(e);
        }
    }
    if (!any) throw Error(failure.value_or(kNoTransportText));
    // An offer found over one transport is pointless once a later one has completed the join.
    if (merged.joined) merged.offers.clear();
    return merged;
}

}  // namespace ovik::sync
