#pragma once
// A chat's memory chunks: one sealed row per (chat, page-chosen key) in `vec_chunks`. The value
// is the page's opaque text, sealed on the way in and opened on the way out.
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "ipc/record_decode.hpp"
#include "vault/vault.hpp"

namespace ovik::storage {

struct VecRowIn {
    std::string key;
    std::string value;
};

struct VecRowOut {
    std::string key;
    std::string value;
    bool operator==(const VecRowOut&) const = default;
};

template <class J>
void to_json(J& j, const VecRowOut& r) {
    j = J::object();
    j["key"] = r.key;
    j["value"] = r.value;
}

// All rows or none, and only for a chat that has a row; a stored key is replaced.
void vec_put(vault::Vault& vault, db::Db& db, std::string vode_id, std::vector<VecRowIn> rows);
// In storage order; the first row that does not open fails the whole list.
std::vector<VecRowOut> vec_list(vault::Vault& vault, db::Db& db, std::string vode_id);
// All keys or none; keys not stored are passed over.
void vec_delete(db::Db& db, std::string vode_id, std::vector<std::string> keys);
void vec_clear(db::Db& db, std::string vode_id);
std::int64_t vec_count(db::Db& db, std::string vode_id);

}  // namespace ovik::storage

template <>
struct ovik::ipc::Record<ovik::storage::VecRowIn> {
    static constexpr std::string_view name = "VecRowIn";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        ipc::field::required("key", &ovik::storage::VecRowIn::key),
        ipc::field::required("value", &ovik::storage::VecRowIn::value),
    };
};
