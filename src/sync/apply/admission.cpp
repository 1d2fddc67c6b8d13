/*
 * Judges arrived device records against the roster and re-versions those a lobby approval let in.
 * The roster is loaded at the first readable record and then updated in memory, so batch order
 * matters. With only A listed, A's record of B followed by B's record of C admits both; in the
 * reverse order C is refused.
 */
#include "sync/apply/admission.hpp"

#include <algorithm>

#include "sync/group/admissions.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/versions.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik::sync {

namespace {

const Member* listed(const std::vector<Member>& roster, const std::string& device) {
    const auto it = std::find_if(roster.begin(), roster.end(), [&](const Member& m) { return m.device == device; });
    return it == roster.end() ? nullptr : &*it;
}

}  // namespace

Admitted DeviceAdmissions::check(const Entry& e, const nlohmann::json& body) {
    const auto member = member_read(body);
    if (!member) return Admitted::No;
    if (!roster_) roster_ = roster_load(ctx_.vault, ctx_.db);
    auto& roster = *roster_;
    const Member* here = listed(roster, member->device);
    if (member->removed || (here && !here->removed && here->public_key == member->public_key)) return Admitted::Listed;

    Admitted how = Admitted::No;
    const Member* writer = listed(roster, e.device);
    // The lobby approval is tried last, and only for a device's own record, because taking it uses
    // it up.
    if (e.device != member->device && writer && !writer->removed) {
        how = Admitted::ByMember;
        admitted_by_record(ctx_.db, member->device, e.device);
    } else if (e.device == member->device && lobby_admission_take(ctx_.db, member->device, sync_now_ms())) {
        how = Admitted::ByLobby;
        admitted_by_record(ctx_.db, member->device, ctx_.device);
    }
    // `here` and `writer` point into the roster, so neither may be read once it changes below.
    if (how == Admitted::No) return how;
    // A device it let in may let in the next one in the same batch.
    std::erase_if(roster, [&](const Member& m) { return m.device == member->device; });
    roster.push_back(*member);
    return how;
}

// The arrived hash is kept, so the body that came with the record still matches the new version.
Entry admission_vouched(const Entry& arrived, const std::vector<Entry>& beside, const std::string& device) {
    return version_next(arrived, beside, arrived.hash, arrived.deleted, sync_now_ms(), device, arrived.event);
}

}  // namespace ovik::sync
