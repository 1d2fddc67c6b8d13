/*
 * Moves sealed records between this device and the relay's boxes. A box must be addressed on this
 * mailbox before it is posted to, because addressing remembers the box key and registers the box's
 * group, which pages use to complete the records they read. Reading new records and committing the
 * position are two steps: read_new notes the reached cursor in memory and read_commit writes it to
 * the database. All requests pass through call, which applies the slow-down windows.
 */
#include "sync/relay/relay_mailbox.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "sync/keys/key_wipe.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/relay/relay_pages.hpp"
#include "sync/relay/relay_refused.hpp"
#include "sync/transport/folder_mailbox.hpp"

namespace ovik::sync {

namespace {

// Box ids and device names go into the path as they stand, so only mailbox names are taken.
std::string relay_box_path(const std::string& box) {
    // Throwing here, while the path is still being built, keeps a bad box id from reaching a
    // request.
    if (!mailbox_name_ok(box)) throw Error(kNotMailboxName);
    return "/v1/sync/box/" + box;
}

bool endpoint_id_ok(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (core::hex_digit_value(c) < 0) return false;
    return true;
}

}  // namespace

std::string relay_cursor_key(std::string_view box) { return "relay_cursor:" + std::string(box); }

RelayReply RelayMailbox::call(const RelayRequest& request) {
    const auto& window = *client_.window;
    // Unset until this mailbox meets its first 429. Both windows are tested before the request
    // goes out, so a refusal here costs no exchange.
    if (own_until_ && window.now() < *own_until_) throw RelayRefused(RelayRefusal::SlowDown);
    if (window.active()) throw RelayRefused(RelayRefusal::SlowDown);
    auto reply = relay_call(client_, request);
    if (reply.status == 429) {
        // The mailbox's own deadline and the shared window are both set from the same retry-after,
        // which may be none.
        own_until_ = window.until(reply.retry_after);
        client_.window->open(reply.retry_after);
        throw RelayRefused(RelayRefusal::SlowDown);
    }
    return reply;
}

std::string RelayMailbox::address_box(const vault::Vault& vault, const BoxSpec& box) {
    if (box.purpose == BoxPurpose::Join) {
        auto id = join_relay_box(vault);
        // The join box is remembered without a key, and that absence is what makes post send the
        // join header instead of a box key.
        boxes_.insert_or_assign(id, std::nullopt);
        groups_.serve(vault, id, box);
        return id;
    }
    if (box.keys == nullptr) throw Error("a group box needs its group keys");
    auto address = relay_box_address(vault, *box.keys, box.purpose);
    // Only the key is moved out here; the address is still needed by the next line and by the
    // return.
    boxes_.insert_or_assign(address.address, std::move(address.box_key));
    groups_.serve(vault, address.address, box);
    return std::move(address.address);
}

std::optional<core::Key> RelayMailbox::del_key(const vault::Vault& vault, const SyncGroupKeys& keys) {
    return derive_relay_key(vault, keys).note;
}

void RelayMailbox::post(const std::string& box, const SyncRecord& record,
                        const std::optional<core::Sha256Digest>& del_hash) {
    const core::Bytes frame = mailbox_frame(record);
    const std::size_t limit = is_control_kind(record.kind) ? kControlRecordLimit : kRelayRecordLimit;
    // The whole frame is measured, not just the sealed body, so a non-control frame of 1048576
    // bytes passes and one byte more is refused before any call.
    if (frame.size() > limit) throw RelayRefused(RelayRefusal::TooLarge);
    if (!del_hash) throw Error("a relay post needs a delete hash");
    const auto entry = boxes_.find(box);
    // The map lives only as long as this mailbox, so a box id kept from an earlier one has to be
    // addressed again first.
    if (entry == boxes_.end()) throw Error("a relay box this mailbox did not address");
    RelayRequest request{"POST", relay_box_path(box),
                         {{"x-qel-del", core::hex(*del_hash)}, {"content-type", "application/octet-stream"}},
                         std::string(frame.begin(), frame.end())};
    if (entry->second) request.headers.emplace_back("x-qel-box-key", *entry->second);
    else request.headers.emplace_back("x-qel-join", "1");
    const auto reply = call(request);
    // A 409 ends the post quietly like a success, before the refusal mapping sees it.
    if (relay_2xx(reply.status) || reply.status == 409) return;
    if (const auto refusal = relay_refusal_of_status(reply.status)) throw RelayRefused(*refusal);
    throw Error(relay_status_error(reply));
}

BoxPage RelayMailbox::page(const std::string& box, const std::optional<std::string>& cursor) {
    const auto body = relay_page_body(call(RelayRequest{"GET", relay_page_path(relay_box_path(box), cursor), {}, {}}));
    BoxPage out;
    if (!body.is_object()) return out;
    if (const auto records = body.find("records"); records != body.end() && records->is_array()) {
        for (const auto& entry : *records) {
            if (!entry.is_object()) continue;
            const auto c = entry.find("cursor");
            const auto b64 = entry.find("b64");
            if (c == entry.end() || b64 == entry.end() || !b64->is_string()) continue;
            auto at = relay_cursor_text(*c);
            const auto bytes = core::base64_decode(b64->get_ref<const std::string&>());
            if (!at || !bytes) continue;
            // The catch surrounds a single entry, so a frame that fails to parse costs that record
            // and not the rest of the page.
            try {
                BoxPageRecord got{std::move(*at), record_header_read(*bytes)};
                groups_.supply(box, got.record);
                out.records.push_back(std::move(got));
            } catch (const std::exception&) {
                // Not a record frame: passed over like any unreadable record.
            }
        }
    }
    if (const auto next = body.find("next"); next != body.end()) out.next = relay_cursor_text(*next);
    return out;
}

// Starts from the beginning of the box each time and touches neither the stored position nor the
// pending one. It stops at the first page without readable records, even if that page names a next
// one.
std::vector<SyncRecord> RelayMailbox::list(const std::string& box) {
    std::vector<SyncRecord> out;
    std::optional<std::string> cursor;
    for (;;) {
        auto got = page(box, cursor);
        if (got.records.empty() || !got.next) {
            for (auto& r : got.records) out.push_back(std::move(r.record));
            return out;
        }
        // Goes on from the last readable record's own cursor; `next` only tells that more follows.
        cursor = got.records.back().cursor;
        for (auto& r : got.records) out.push_back(std::move(r.record));
    }
}

std::vector<SyncRecord> RelayMailbox::read_new(const std::string& box) {
    std::optional<std::string> cursor = sync_state_fetch(*db_, relay_cursor_key(box));
    const std::optional<std::string> stored = cursor;
    std::vector<SyncRecord> out;
    for (;;) {
        auto got = page(box, cursor);
        // With records, the position is the last one's cursor; without any, it is `next`. So a
        // page of nothing but unreadable entries whose `next` is "b7" is stepped over to "b7"
        // instead of holding up the box.
        std::optional<std::string> candidate = got.records.empty() ? got.next : got.records.back().cursor;
        for (auto& r : got.records) out.push_back(std::move(r.record));
        if (!candidate || candidate == cursor) break;
        cursor = std::move(candidate);
        // Tested after the cursor has moved, so the final page's position is kept as well.
        if (!got.next) break;
    }
    // A position is pending only if it differs from the stored one. Otherwise a leftover from an
    // earlier uncommitted read is dropped, so that read_commit cannot store it.
    if (cursor && cursor != stored) pending_.insert_or_assign(box, *cursor);
    else pending_.erase(box);
    return out;
}

void RelayMailbox::read_commit(const std::string& box) {
    const auto it = pending_.find(box);
    if (it == pending_.end()) return;
    // Stored before it is erased: if the write throws, the position stays pending and the commit
    // can be repeated.
    sync_state_set(*db_, relay_cursor_key(box), it->second);
    pending_.erase(it);
}

void RelayMailbox::publish_endpoint(std::string_view endpoint) {
    if (!endpoint_id_ok(endpoint)) throw Error("That text is not an endpoint id of the direct link between devices.");
    nlohmann::json body = {{"id", std::string(endpoint)}};
    const auto reply = call(RelayRequest{"POST", "/v1/sync/endpoint", {{"content-type", "application/json"}}, body.dump()});
    if (relay_2xx(reply.status) || reply.status == 409) return;
    throw Error(relay_status_error(reply));
}

void RelayMailbox::take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                             const std::optional<core::Key>& del_secret) {
    if (!del_secret) throw Error("a relay delete needs the delete secret");
    // The device name becomes a path segment like the box id, which relay_box_path checks itself.
    if (!mailbox_name_ok(device)) throw Error(kNotMailboxName);
    const auto reply = call(RelayRequest{"DELETE", relay_box_path(box) + "/" + std::string(device) + "/" + std::to_string(seq),
                                         {{"x-qel-del-secret", core::hex(*del_secret)}},
                                         {}});
    // A 404 counts as taken down, so repeating a delete for a record already gone does not fail.
    if (relay_2xx(reply.status) || reply.status == 404) return;
    if (reply.status == 403) throw RelayRefused(RelayRefusal::Forbidden);
    throw Error(relay_status_error(reply));
}

}  // namespace ovik::sync
