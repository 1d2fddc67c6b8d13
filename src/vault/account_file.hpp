#pragma once
// The account file and the records that carry a wrapped data key or a recovery phrase outside
// it. Readers are strict: one JSON object and nothing around it but white space, each defined
// key at most once, required keys present, every value of its exact type; keys the record
// does not define are skipped. Writers emit every key in the record's order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::vault {

struct AccountFile {
    std::uint8_t version = 1;
    std::string username;
    std::string kdf = "argon2id";
    std::uint32_t m_cost = 19456;
    std::uint32_t t_cost = 2;
    std::uint32_t p_cost = 1;
    std::string salt_b64;
    std::string wrapped_dek_b64;
    std::optional<std::string> ovik_salt_b64;
    std::optional<std::string> ovik_wrapped_dek_b64;
    std::optional<std::uint32_t> ovik_m_cost;
    std::optional<std::uint32_t> ovik_t_cost;
    std::optional<std::uint32_t> ovik_p_cost;
    bool biometric = false;

    bool operator==(const AccountFile&) const = default;
};

struct OvikRecoveryBlob {
    std::uint8_t v = 1;
    std::string salt_b64;
    std::string wrapped_dek_b64;
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;

    bool operator==(const OvikRecoveryBlob&) const = default;
};

// The older recovery file of 12-word kits.
struct RecoveryFile {
    std::uint8_t version = 0;
    std::string kdf;
    std::uint32_t m_cost = 19456;
    std::uint32_t t_cost = 2;
    std::uint32_t p_cost = 1;
    std::string salt_b64;
    std::string nonce_b64;
    std::string wrapped_dek_b64;
};

// The second recovery-file form, which carries the phrase itself.
struct RecoveryFileV2 {
    std::uint8_t v = 2;
    std::string phrase;
};

// Readers: nothing for bytes that are not a readable record.
std::optional<AccountFile> account_file_parse(std::string_view bytes);
std::optional<OvikRecoveryBlob> recovery_blob_decode(std::string_view json);
std::optional<RecoveryFile> legacy_recovery_read(std::string_view bytes);
std::optional<RecoveryFileV2> recovery_v2_read(std::string_view bytes);  // also nothing unless v is 2

// Writers. The compact layout has no white space at all; the pretty one puts each member on a
// line of its own, indented by two spaces. Neither ends with a newline.
std::string account_file_compact(const AccountFile& file);
std::string account_file_pretty(const AccountFile& file);
std::string recovery_blob_encode(const OvikRecoveryBlob& blob);

// Far more than any account file: salts, wrapped keys, costs and a user name.
inline constexpr std::size_t kAccountFileMaxBytes = 16 * 1024;

// The account file at `path`, or nothing when the path is relative or the file is missing,
// unreadable, not a regular file (read without blocking, a final link not followed), larger
// than kAccountFileMaxBytes or not an AccountFile.
std::optional<AccountFile> account_file_read(const std::string& path);
inline constexpr std::string_view kNotAnAccountFile = "not an account file";
// Whether the path's last part is an account file's name: "ovik-account.json" or
// "ovik-account-{id}.json".
bool account_file_name(std::string_view path);

// Writes the compact layout atomically (mode 0600: it holds the wrapped data key); throws the
// text of the atomic write, core::kNotAbsolute for a relative path, or kNotAnAccountFile when
// the name is not an account file's (the page names the path, and no other file is replaced).
void account_file_write(const std::string& path, const AccountFile& file);
// The same in the pretty layout (the user-name change).
void account_file_write_pretty(const std::string& path, const AccountFile& file);

// Recovery-file text: trimmed of Unicode white space at both ends, then strict standard
// base64. Nothing when it does not decode.
std::optional<std::vector<std::uint8_t>> recovery_file_decode(std::string_view text);

// Strict standard base64, or ovik::Error with the decoder's description of the fault.
std::vector<std::uint8_t> base64_decode_or_throw(std::string_view text);

}  // namespace ovik::vault
