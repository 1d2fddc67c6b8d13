#pragma once
// Grants of the group key: an approved requester gets the key and the roster sealed to its
// own key in a `grant` record of the join box, with a MAC of the pairing secret when a code
// proved its request. The requester takes a grant (by itself when the MAC proves the code it
// joined with, else when the person accepts the offer) and answers with an `ack` in the new
// key's group box.
#include <string>
#include <vector>

#include "sync/control/join_requests.hpp"
#include "sync/group/membership.hpp"

namespace ovik::sync {

struct KeyGrant {
    std::string from;
    std::vector<Member> roster;
    core::Key key{};
    bool paired = false;
    ~KeyGrant() { core::wipe(key); }
    KeyGrant() = default;
    KeyGrant(const KeyGrant&) = default;
    KeyGrant& operator=(const KeyGrant&) = default;
};

// Adds the requester to the roster and posts its grant (kept in the outbox until it acks).
void grants_send(ControlCtx& ctx, SyncTransport& transport, const JoinRequest& request);

// The grants to this device that open and parse, newest first; `paired` when the grant's MAC
// proves the pairing code this device is joining with and comes from the code's issuer.
std::vector<KeyGrant> grants_read(ControlCtx& ctx, PairTables& tables, SyncTransport& transport);

std::string pair_grant_mac(const PairSecret& secret, const std::string& granting, const std::string& joining,
                           const std::string& epoch_hash);

// The group key and roster put in force, the stale mark and join requests gone, the ack sent.
void grant_take(ControlCtx& ctx, SyncTransport& transport, const KeyGrant& grant);

// Takes the newest grant from `from` on the first transport that has one; kOfferGoneText.
void sync_join_accept_work(ControlCtx& ctx, PairTables& tables, const TransportList& list, const std::string& from);

// A joining device's answer to the grants of one transport: a grant proved by its pairing
// code is taken at once (then `joined` and no offers); the others are offers.
struct GrantsAnswered {
    bool joined = false;
    std::vector<KeyGrant> offers;
};
GrantsAnswered grants_answer(ControlCtx& ctx, PairTables& tables, SyncTransport& transport);

}  // namespace ovik::sync
