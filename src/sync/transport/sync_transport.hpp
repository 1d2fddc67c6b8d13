#pragma once
// The mailbox a device posts its sealed sync records to and reads the others' from: a shared
// sync folder on disk or the maker's relay service. Everything above this interface (notes,
// control records, pictures) works on any transport; a device with several runs each step
// once per transport. Failures are ovik::Error texts; the relay's are short words
// ("relay_full", "relay_slow_down", ...) that the callers turn into sentences.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/keys/sync_keys.hpp"
#include "sync/records/sync_record.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

// Which box to address: the library's join box (no group keys), or the group box or content
// box of one group key's derived keys (which the caller keeps alive for the call).
struct BoxSpec {
    BoxPurpose purpose = BoxPurpose::Join;
    const SyncGroupKeys* keys = nullptr;

    static BoxSpec join() { return {}; }
    static BoxSpec group(const SyncGroupKeys& keys) { return {BoxPurpose::Group, &keys}; }
    static BoxSpec content(const SyncGroupKeys& keys) { return {BoxPurpose::Content, &keys}; }
};

class SyncTransport {
public:
    virtual ~SyncTransport() = default;

    // The box id of a box (a relay also registers the box's post key for later posts).
    virtual std::string address_box(const vault::Vault& vault, const BoxSpec& box) = 0;
    // The key every delete secret of the group's records derives from; none when the
    // transport takes records down without secrets.
    virtual std::optional<core::Key> del_key(const vault::Vault& vault, const SyncGroupKeys& keys) = 0;
    // Stores one record (framed without its group, mailbox_frame) under its device and seq,
    // replacing a copy of the same pair.
    virtual void post(const std::string& box, const SyncRecord& record,
                      const std::optional<core::Sha256Digest>& del_hash) = 0;
    // Every record of the box, each frame read without a group given the box's (BoxGroups).
    virtual std::vector<SyncRecord> list(const std::string& box) = 0;
    // The records this device has not read yet (a transport without read positions: all).
    virtual std::vector<SyncRecord> read_new(const std::string& box) = 0;
    // The records of the last read_new of the box were handled: a transport with read positions
    // moves its position only now, so records of a run that ended halfway are read again.
    virtual void read_commit(const std::string& box) { (void)box; }
    // The largest framed record it takes, or none for no limit.
    virtual std::optional<std::size_t> record_limit() const = 0;
    // Makes this device's direct-link endpoint id known to the others.
    virtual void publish_endpoint(std::string_view endpoint) = 0;
    // Removes one record; a record that is not there counts as removed.
    virtual void take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                           const std::optional<core::Key>& del_secret) = 0;
};

// A mailbox box holds the records of one group, so its frames leave the group out (it would
// only tie a group's boxes together for whoever stores them) and the reader puts back the group
// of the box it read. A frame that names its group (as earlier versions wrote them) keeps it:
// one naming another group still fails to open.
core::Bytes mailbox_frame(const SyncRecord& record);

// The group of each box a mailbox addressed, for the frames read from it.
class BoxGroups {
public:
    void serve(const vault::Vault& vault, const std::string& box, const BoxSpec& spec);
    void supply(const std::string& box, SyncRecord& record) const;
    void supply(const std::string& box, std::vector<SyncRecord>& records) const;

private:
    std::map<std::string, std::string> groups_;  // box id -> group name
};

// One transport of a device's list, named "folder" or "relay".
struct NamedTransport {
    std::string name;
    std::shared_ptr<SyncTransport> transport;
};
using TransportList = std::vector<NamedTransport>;

// The transport that posts one record for the whole device: "relay" when the list has it,
// else the first; nullptr for an empty list.
SyncTransport* device_transport(const TransportList& list);

inline constexpr const char* kNoTransportText =
    "Choose a sync folder, or sign in to your Qel Vevu account, to sync this device.";
// The failures of a step that say only "not on this transport": a later transport's failure
// is the better answer.
inline constexpr const char* kRequestGoneText = "That request is no longer waiting.";
inline constexpr const char* kOfferGoneText = "That offer is no longer there.";

// Runs `step` on each transport in order until one succeeds. When none does, fails with the
// first failure, except that kRequestGoneText and kOfferGoneText give way to a later
// transport's failure; with an empty list, kNoTransportText.
void transports_until_success(const TransportList& list, const std::function<void(SyncTransport&)>& step);

// The kinds of the small records between devices, held to kControlRecordLimit once framed.
bool is_control_kind(std::string_view kind);
inline constexpr std::size_t kControlRecordLimit = 65536;

}  // namespace ovik::sync
