#pragma once
// The ledger entry as it travels between devices: written as the ten-member object in field
// order, read strictly from an object or from the positional array, with faults that name the
// member and the place in the text.
#include <string>
#include <string_view>

#include "sync/ledger/entry.hpp"
#include "sync/notes/record_json.hpp"

namespace ovik::sync {

// Compact JSON; `parent` and `event` as null when absent, `history` always an array.
std::string entry_text(const Entry& e);
void entry_text_append(std::string& out, const Entry& e);

// Fails with core::Error naming the fault and its place ("missing field `at` at line 1 column
// 60", "invalid length 7, expected struct Entry with 10 elements at ..."). The fields are
// ipc::Record<Entry>'s (sync/ledger/entry.hpp); inside another record the entry is read by the
// same rules (RecordAt::take<Entry>).
Entry entry_read(std::string_view text);
// The same rules and texts for an entry inside a message already parsed, without places
// ("missing field `at`"); the value's contents are taken over.
Entry entry_take(nlohmann::json& value);

}  // namespace ovik::sync
