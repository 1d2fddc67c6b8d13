#pragma once
// The registry's signed list of withdrawn extension versions: acceptance of a downloaded list,
// its stored compact form, and the lookup of one id and version.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/registry/envelope.hpp"

namespace ovik::extensions {

struct VersionRange {
    std::optional<std::string> min;
    std::optional<std::string> max;
    bool operator==(const VersionRange&) const = default;
};

struct Revocation {
    std::string id;
    std::vector<std::string> versions;
    std::vector<VersionRange> ranges;
    std::string reason;
    bool operator==(const Revocation&) const = default;
};

struct RevocationList {
    std::string type;
    std::uint32_t v = 0;
    std::string kid;
    std::int64_t issued_at = 0;
    std::vector<Revocation> entries;
    bool operator==(const RevocationList&) const = default;
};

inline constexpr std::size_t kRevocationsMaxEntries = 10000;

// ext_err: reg_too_large, reg_bad_format, reg_bad_signature, reg_kid, reg_list_future,
// reg_list_older.
RevocationList revocations_parse(std::span<const std::uint8_t> body, const RegistryKeys& keys, std::int64_t now,
                                 std::optional<std::int64_t> accepted_issued_at);

std::optional<std::string> revocation_reason(const RevocationList& list, std::string_view id, std::string_view version);
bool revocation_entries_valid(const std::vector<Revocation>& entries);

// The reader (the record's own rules) and the compact stored form.
std::optional<RevocationList> revocation_list_read(std::string_view text);
std::string revocation_list_write(const RevocationList& list);

}  // namespace ovik::extensions
