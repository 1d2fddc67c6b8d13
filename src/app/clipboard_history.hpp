#pragma once
// The page's clipboard-history list: always answered as a record, what went wrong told in it.
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"

namespace ovik::app {

// {status, items, message} from the desktop's clipboard manager, read on the blocking pool.
core::Task<nlohmann::ordered_json> clipboard_history_list(core::Runtime& runtime);
// The same read for a given bus (empty: the session bus).
nlohmann::ordered_json clipboard_history_read(const std::string& bus_address);

}  // namespace ovik::app
