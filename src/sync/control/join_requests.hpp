#pragma once
// Asking to join a sync group and answering the request. The request is a `join` record in the
// library's join box, which every copy of the library reaches: without proof (the person
// compares the requester's code on both screens before approving) or with the MAC of a pairing
// code's secret, which the member that made the code approves by itself. A refusal is a
// `denied` record sealed to the requester, and the refusing member marks the request so it is
// not listed again.
#include <optional>
#include <string>
#include <vector>

#include "sync/control/control_record.hpp"
#include "sync/control/pair_tables.hpp"

namespace ovik::sync {

inline constexpr std::size_t kJoinNameMax = 80;

struct JoinRequest {
    std::string device;
    std::string rid;
    std::string name;  // at most kJoinNameMax characters
    core::Key public_key{};
    std::int64_t at = 0;
    std::optional<PairSecret> paired;  // the secret of this device's code that proved it
    ~JoinRequest() {
        if (paired) core::wipe(*paired);
    }
};

struct SyncPairing {
    std::string payload;
    std::optional<std::string> group_code;
};

// A one-time code for one more device; "Sync is not on for this device.", the gate's sentence
// or kNotInGroupText.
SyncPairing pair_start(ControlCtx& ctx, PairTables& tables);

// Withdraws earlier requests, forgets the stored refusal and posts a new request (with the
// MAC of `secret` when given). The requester's comparison code.
std::string join_request_post(ControlCtx& ctx, SyncTransport& transport, const std::string& name,
                              const std::optional<PairSecret>& secret);
// Through the relay when the list has it, else the first transport: a request without proof.
std::string join_request_work(ControlCtx& ctx, const TransportList& list, const std::string& name);
// Checks the pasted code, keeps it for the grant that answers it, and posts a proved request.
void pair_code_join(ControlCtx& ctx, PairTables& tables, const std::string& name, const std::string& code,
                    const TransportList& list);

// Whether the body's `pair` MAC proves the secret for this device and key.
bool pair_join_verify(const nlohmann::json& body, const std::string& device, const core::Key& public_key,
                      const PairSecret& secret);

// The waiting requests of devices that are not active members, one per device (the latest
// `at`), refused ones left out, ordered by device id.
std::vector<JoinRequest> join_requests_read(ControlCtx& ctx, PairTables& tables, SyncTransport& transport);

void sync_join_approve_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& device);
void sync_join_deny_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& device);

void join_denied_mark(db::Db& db, const std::string& device, const std::string& rid);
// The associated data of a refusal from `refusing` to `requester`.
std::string denial_label(const std::string& refusing, const std::string& requester);

// The requester's side: a refusal of its pending request, when one lies in the join box, is
// stored as the join denial and the request is withdrawn. Whether one was found.
bool join_denial_check(ControlCtx& ctx, SyncTransport& transport);

// A member's answer to the requests of one transport: requests proved by its pairing code are
// granted at once and the code is used up (one code, one device); the others wait.
struct RequestsAnswered {
    std::vector<std::string> approved;
    std::vector<JoinRequest> waiting;
};
RequestsAnswered join_requests_answer(ControlCtx& ctx, PairTables& tables, SyncTransport& transport);

}  // namespace ovik::sync
