#pragma once
// The list and save records of worldbooks, stories and forge sessions, members in their fixed
// order.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::storage {

// Times in whole seconds.
struct WorldbookMeta {
    std::string id;
    std::string name;
    std::int64_t entry_count = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// Times in milliseconds.
struct StoryMetaRow {
    std::string id;
    std::string name;
    std::int64_t page_count = 0;
    std::string source_kind;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

// `created_at` in whole seconds; `updated_at` as the document gave it (milliseconds), else
// whole seconds.
struct ForgeSessionMetaRow {
    std::string id;
    std::string name;
    std::optional<std::string> saved_id;
    std::int64_t msg_count = 0;
    bool has_card = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string mode;
    std::optional<std::string> subject_id;
};

template <class J>
void to_json(J& j, const WorldbookMeta& m) {
    j = J::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["entry_count"] = m.entry_count;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
}

template <class J>
void to_json(J& j, const StoryMetaRow& m) {
    j = J::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["page_count"] = m.page_count;
    j["source_kind"] = m.source_kind;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
}

template <class J>
void to_json(J& j, const ForgeSessionMetaRow& m) {
    j = J::object();
    j["id"] = m.id;
    j["name"] = m.name;
    j["saved_id"] = m.saved_id ? J(*m.saved_id) : J(nullptr);
    j["msg_count"] = m.msg_count;
    j["has_card"] = m.has_card;
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    j["mode"] = m.mode;
    j["subject_id"] = m.subject_id ? J(*m.subject_id) : J(nullptr);
}

}  // namespace ovik::storage
