#pragma once
// Where the group records live: the roster, outbox and rotation in the vault's sealed
// settings, the last join denial in `sync_state`. A stored value that cannot be read counts
// as empty (no roster, no outbox, no rotation, no denial) and the damage is not reported;
// failures of the store itself are passed on as their texts.
#include <functional>
#include <optional>
#include <vector>

#include "db/db.hpp"
#include "sync/group/member_records.hpp"
#include "vault/vault.hpp"

namespace ovik::sync {

std::vector<Member> roster_load(const vault::Vault& vault, db::Db& db);
std::vector<Member> roster_load_on(const vault::Vault& vault, db::Connection& conn);
// Replaces the members with the same device id and adds the others; written ordered by id.
void roster_upsert(vault::Vault& vault, db::Db& db, const std::vector<Member>& members,
                   const std::function<void(db::Connection&)>& also = {});
// Stores the roster as given, in its order (a roster taken over when joining a group).
void roster_replace(vault::Vault& vault, db::Db& db, const std::vector<Member>& members,
                    const std::function<void(db::Connection&)>& also = {});

std::vector<Kept> outbox_load(vault::Vault& vault, db::Db& db);
void outbox_save(vault::Vault& vault, db::Db& db, const std::vector<Kept>& outbox);

std::optional<Rotation> rotation_load(vault::Vault& vault, db::Db& db);
void rotation_save(vault::Vault& vault, db::Db& db, const Rotation& rotation);

std::optional<Denial> join_denial_get(db::Db& db);
// Replaces the denial kept before.
void join_denial_receive(db::Db& db, const Denial& denial);

}  // namespace ovik::sync
