#pragma once
// Saving a chat from one splice of its message list, checked against the stored copy's hash.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "storage/vode_meta.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

// SHA-256 of the stored text as 64 lower-case hex digits.
std::string vode_hash(std::string_view stored);

// The chat row followed by `hash`, the base of the caller's next change.
struct VodeDeltaMeta {
    VodeMeta meta;
    std::string hash;
};

template <class J>
void to_json(J& j, const VodeDeltaMeta& m) {
    to_json(j, m.meta);
    j["hash"] = m.hash;
}

VodeDeltaMeta vode_save_delta(db::DataRoot& root, vault::Vault& vault, db::Db& db, std::string id, std::string base,
                              std::string head, std::uint64_t start, std::uint64_t delete_count,
                              std::vector<std::string> items, std::uint64_t len);

}  // namespace ovik::storage
