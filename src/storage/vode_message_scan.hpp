#pragma once
// The preview facts of one chat message read straight from its JSON text, without building
// a value: the same role, shown text, file texts and picture count vode_preview_build takes
// from the parsed message (a repeated key counts with its last value, as the parser keeps it).
#include <string_view>

#include "storage/vode_preview.hpp"

namespace ovik::storage {

// `message` must be well-formed JSON in valid UTF-8 (a stored message the validating scan cut,
// or a changed one the strict reader accepted); nothing is checked again.
void vode_preview_add_message(VodePreviewTally& tally, std::string_view message);

}  // namespace ovik::storage
