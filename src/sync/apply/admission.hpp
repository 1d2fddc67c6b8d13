#pragma once
// Which device records of another device may stand in the roster here. A record that leaves a
// member as this roster lists it (active, with the same key) or marks it removed needs nobody's
// word. One that makes a device an active member (not listed, listed removed, or listed with
// another key) must have been let in: by a member, that is a device this roster lists as active
// other than the device itself wrote it (a pairing or join approval lists the device in its
// approver's roster, whose notes then carry it); or, for the device's own record, by a lobby
// approval this device gave to that device's own request and has not used yet. A device that
// holds the group key can otherwise name any fresh id a member, and a rotation after its
// removal would seal the new key to that id; an approval another device's record could use
// up would leave the device it was given to refused everywhere.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/apply/apply_types.hpp"
#include "sync/group/member_records.hpp"

namespace ovik::sync {

// The line a refused record adds to the batch's `skipped`, after "device {id}: ".
inline constexpr const char* kNotLetInText = "not let in by a member of the group";

enum class Admitted { Listed, ByMember, ByLobby, No };

// One batch's checks against the roster as the batch found it, each device let in joining it.
class DeviceAdmissions {
public:
    explicit DeviceAdmissions(const ApplyCtx& ctx) : ctx_(ctx) {}

    // For a live `device` record that read as a member. A device let in is recorded with who let
    // it in (this device, for a lobby approval, which it uses up).
    Admitted check(const Entry& e, const nlohmann::json& body);

private:
    const ApplyCtx& ctx_;
    std::optional<std::vector<Member>> roster_;
};

// The arrived version of a device let in by this device's lobby approval, made this device's
// own so that the other members take it as let in by a member: a version made here of its
// content after it and the versions standing beside it.
Entry admission_vouched(const Entry& arrived, const std::vector<Entry>& beside, const std::string& device);

}  // namespace ovik::sync
