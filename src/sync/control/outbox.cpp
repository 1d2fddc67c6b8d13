/*
 * Decides, entry by entry, which stored control records still have a purpose, and brings the boxes
 * and the saved list into line with that. outbox_process asks OutboxLiveRules about the whole list
 * first, then takes down, renews or keeps entries, and saves what is left at the end. The
 * outbox_withdraw_* functions skip those rules: each hands a predicate to one shared helper that
 * removes the matches. In both paths a failed takedown is logged and does not stop the work.
 */
#include "sync/control/outbox.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"

namespace ovik::sync {

namespace {

// A whole number: an optional sign, then decimal digits only.
std::optional<std::int64_t> outbox_whole_number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    const bool negative = s.front() == '-';
    if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
    // A lone sign has no digits and would otherwise read as 0.
    if (s.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, so the next line cannot overflow: with n at
        // 922337203685477580, a 7 still fits and an 8 gives no value.
        if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

// A missing key or a value of another JSON type counts as no match. The is_string test has to come
// before get_ref, which throws on another type.
bool outbox_body_text_is(const nlohmann::json& body, const char* key, std::string_view want) {
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// What one pass learns once and reuses.
class OutboxLiveRules {
public:
    // Membership and rotation are read once, so all entries of a pass are judged by the same
    // state. The object keeps references and must not outlive ctx and transport.
    OutboxLiveRules(ControlCtx& ctx, SyncTransport& transport) : ctx_(ctx), transport_(transport) {
        in_group_ = device_in_group(ctx.vault, ctx.db, ctx.files, ctx.identity);
        rotating_ = rotation_load(ctx.vault, ctx.db).has_value();
    }

    bool live(const Kept& e) {
        const std::string_view why = e.why;
        if (why == "join") return !in_group_;
        if (why.starts_with("rotation")) return rotating_;
        if (why == "retired") {
            // `about` holds a time in milliseconds. Posted at 1000, the record is live up to
            // 31536000999; text that is no whole number ends it at once.
            const auto posted = outbox_whole_number(e.about);
            return posted && ctx_.now_ms() - *posted < kRetiredKeepMs;
        }
        if (why.starts_with("grant:")) return grant_live(e, why.substr(6));
        if (why.starts_with("denied:")) {
            // "denied:d1:r7" splits into device d1 and request r7. The refusal is needed while the
            // join box still holds that very request; once it is gone, or replaced by one with
            // another rid, the refusal is finished.
            const auto rest = why.substr(7);
            const auto colon = rest.find(':');
            const auto device = rest.substr(0, colon);
            const auto rid = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            return join_box_holds("join", device, [&](const nlohmann::json& b) { return outbox_body_text_is(b, "rid", rid); });
        }
        if (why.starts_with("joined:"))
            return join_box_holds("grant", why.substr(7),
                                  [&](const nlohmann::json& b) { return outbox_body_text_is(b, "to", ctx_.identity.id); });
        // An unknown reason counts as finished, and outbox_process takes its entry down, so a new
        // kind of `why` needs a branch above before it is first stored.
        return false;
    }

private:
    // A grant stays needed until the named device has an ack in the box of the group key kept in
    // `about`. Without a readable key there is no box to look in, and the grant counts as
    // finished.
    bool grant_live(const Kept& e, std::string_view device) {
        if (!e.about) return false;
        auto key = key_from_hex(*e.about);
        if (!key) return false;
        const std::string epoch = core::hex(*key);
        auto it = ackers_.find(epoch);
        if (it == ackers_.end()) {
            std::set<std::string> from;
            for (auto& r : control_records_read(ctx_, transport_, ControlBox::group(*key), "ack", false, std::nullopt))
                from.insert(std::move(r.from));
            // Stored only after the whole read succeeded, so a failed read is not remembered as a
            // group without acks. Later grants of the same epoch reuse the set.
            it = ackers_.emplace(epoch, std::move(from)).first;
        }
        core::wipe(*key);
        return !it->second.contains(std::string(device));
    }

    // Reads the box anew on each call. The sender must match as well as the body, so another
    // device's record with the same rid does not count.
    bool join_box_holds(const char* kind, std::string_view device, const std::function<bool(const nlohmann::json&)>& match) {
        for (const auto& r : control_records_read(ctx_, transport_, ControlBox::join(), kind, false, kJoinBoxReadLimit))
            if (r.from == device && match(r.body)) return true;
        return false;
    }

    ControlCtx& ctx_;
    SyncTransport& transport_;
    bool in_group_ = false;
    bool rotating_ = false;
    std::map<std::string, std::set<std::string>> ackers_;  // epoch hex -> senders of its acks
};

ControlBox outbox_entry_box(const Kept& e) {
    if (!e.epoch) return ControlBox::join();
    auto key = key_from_hex(*e.epoch);
    // Throws rather than falling back to the join box, which would put a group's record where it
    // does not belong.
    if (!key) throw Error("a damaged outbox entry");
    ControlBox box = ControlBox::group(*key);
    core::wipe(*key);
    return box;
}

void outbox_log_take_down(const char* what, const Kept& e, const std::exception& failure) {
    std::fprintf(stderr, "[sync] could not delete %s %s record: %s\n", what, e.kind.c_str(), error_text(failure).c_str());
}

void outbox_withdraw(ControlCtx& ctx, SyncTransport& transport, const std::function<bool(const Kept&)>& matches) {
    std::vector<Kept> rest;
    bool any = false;
    for (Kept& e : outbox_load(ctx.vault, ctx.db)) {
        if (!matches(e)) {
            rest.push_back(std::move(e));
            continue;
        }
        any = true;
        try {
            kept_take_down(ctx, transport, e);
        } catch (const std::exception& failure) {
            outbox_log_take_down("a finished", e, failure);
        }
    }
    // A matching entry leaves the list even when its takedown failed, so it is not tried again.
    if (any) outbox_save(ctx.vault, ctx.db, rest);
}

}  // namespace

void outbox_process(ControlCtx& ctx, SyncTransport& transport) {
    OutboxLiveRules rules(ctx, transport);
    std::vector<Kept> entries = outbox_load(ctx.vault, ctx.db);
    std::vector<bool> live;
    live.reserve(entries.size());
    // All verdicts come before the first change, so a box read that throws here leaves the boxes
    // and the saved list as they were.
    for (const Kept& e : entries) live.push_back(rules.live(e));

    const std::int64_t now = ctx.now_ms();
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Kept& e = entries[i];
        if (!live[i]) {
            try {
                kept_take_down(ctx, transport, e);
            } catch (const std::exception& failure) {
                outbox_log_take_down("a finished", e, failure);
            }
            continue;
        }
        if (now - e.at > kOutboxRenewMs) {
            // seq and del are overwritten below with those of the new copy; the takedown needs the
            // old ones.
            const Kept earlier = e;
            // Posting comes first: the other order would leave a gap without a copy, and a failed
            // post would then have cost the only one.
            const ControlPosted posted = control_record_post(ctx, transport, outbox_entry_box(e), e.kind, e.body);
            e.seq = posted.seq;
            e.at = now;
            e.del = posted.del_secret ? std::optional<std::string>(core::hex(*posted.del_secret)) : std::nullopt;
            try {
                kept_take_down(ctx, transport, earlier);
            } catch (const std::exception& failure) {
                outbox_log_take_down("the earlier copy of a", earlier, failure);
            }
        }
        kept.push_back(std::move(e));
    }
    outbox_save(ctx.vault, ctx.db, kept);
}

void outbox_withdraw_join(ControlCtx& ctx, SyncTransport& transport) {
    outbox_withdraw(ctx, transport, [](const Kept& e) { return e.why == "join"; });
}

void outbox_withdraw_stale_rekeys(ControlCtx& ctx, SyncTransport& transport, std::string_view epoch_hash) {
    outbox_withdraw(ctx, transport, [&](const Kept& e) {
        // A rekey without a readable hash is withdrawn too, as it cannot equal epoch_hash. The
        // exact test on `why` spares entries with a longer rotation reason.
        return e.kind == "rekey" && e.why == "rotation" && !outbox_body_text_is(e.body, "hash", epoch_hash);
    });
}

void outbox_withdraw_rotation(ControlCtx& ctx, SyncTransport& transport) {
    outbox_withdraw(ctx, transport, [](const Kept& e) { return e.why.starts_with("rotation"); });
}

}  // namespace ovik::sync
