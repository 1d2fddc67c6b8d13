#pragma once
// The relay as a sync mailbox: boxes addressed by derived ids and posted to with their box
// keys, read page by page from a stored cursor, records taken down with their delete secrets.
// Every call goes under the mailbox's own slow-down window and the process-wide one. One
// mailbox serves one round on one thread.
#include <map>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "sync/relay/relay_client.hpp"
#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

inline constexpr std::size_t kRelayRecordLimit = 1048576;

// A record of a box page with its cursor.
struct BoxPageRecord {
    std::string cursor;
    SyncRecord record;
};
struct BoxPage {
    std::vector<BoxPageRecord> records;
    std::optional<std::string> next;
};

class RelayMailbox final : public SyncTransport {
public:
    RelayMailbox(RelayClient client, db::Db& db) : client_(std::move(client)), db_(&db) {}

    std::string address_box(const vault::Vault& vault, const BoxSpec& box) override;
    std::optional<core::Key> del_key(const vault::Vault& vault, const SyncGroupKeys& keys) override;
    void post(const std::string& box, const SyncRecord& record, const std::optional<core::Sha256Digest>& del_hash) override;
    std::vector<SyncRecord> list(const std::string& box) override;
    // The read position moves only when read_commit says the batch was handled, so a crash or a
    // failed write in between reads the same records again (their seqs make that harmless).
    std::vector<SyncRecord> read_new(const std::string& box) override;
    void read_commit(const std::string& box) override;
    std::optional<std::size_t> record_limit() const override { return kRelayRecordLimit; }
    void publish_endpoint(std::string_view endpoint) override;
    void take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                   const std::optional<core::Key>& del_secret) override;

    // One page after `cursor`; records whose cursor or frame does not read are passed over.
    // A frame without its group gets the box's.
    BoxPage page(const std::string& box, const std::optional<std::string>& cursor);

private:
    // The call under both windows; a 429 opens both.
    RelayReply call(const RelayRequest& request);

    RelayClient client_;
    db::Db* db_;
    std::optional<RelaySlowDown::Instant> own_until_;
    std::map<std::string, std::optional<std::string>> boxes_;  // box id -> box key (none: the join box)
    std::map<std::string, std::string> pending_;               // box id -> cursor to store once handled
    BoxGroups groups_;
};

// The sync_state key of a box's read position.
std::string relay_cursor_key(std::string_view box);

}  // namespace ovik::sync
