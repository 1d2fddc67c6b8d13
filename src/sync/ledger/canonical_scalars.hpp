#pragma once
// The canonical form of the two scalars whose text is not the same on every device as read:
// strings (their escapes) and floats (their digits and placement). Shared by the writer over a
// tree and the one over JSON text, so the two cannot drift apart.
#include <string>
#include <string_view>

namespace ovik::sync {

// Appends `s` (the decoded bytes) as a quoted string with the canonical escapes.
void canonical_string(std::string_view s, std::string& out);

// Appends a float: the shortest digits that read back to it, placed by its decimal exponent.
void canonical_float(double x, std::string& out);

// Appends the nonzero number 0.d1...dn * 10^k (`digits` without leading or trailing zeros) in
// the canonical float form.
void canonical_decimal(bool negative, std::string_view digits, int k, std::string& out);

}  // namespace ovik::sync
