#include "storage/sealed_text.hpp"

#include <array>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "vault/crypto.hpp"

namespace ovik::storage {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
    throw Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Why `text` is not canonical base64. The checks run in the order in which the stored values'
// original reader found faults, so that one damaged value always gives the same text.
[[noreturn]] void explain_rejection(std::string_view text) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;
    // A stray trailing byte (a line feed, say) is named before anything else.
    if (rem == 1 && in[n - 1] != '=' && kTable[in[n - 1]] == kInvalid) invalid_symbol(n - 1, in[n - 1]);
    // Every whole quad but the last may hold only alphabet symbols.
    std::size_t body = n - rem;
    if (rem == 0 && body >= 4) body -= 4;
    for (std::size_t i = 0; i < body; ++i)
        if (kTable[in[i]] == kInvalid) invalid_symbol(i, in[i]);
    // The last, possibly padded, group.
    std::size_t morsels = 0, pads = 0, first_pad = 0;
    std::array<std::uint8_t, 4> vals{};
    unsigned char last_symbol = 0;
    for (std::size_t k = 0; body + k < n; ++k) {
        const unsigned char b = in[body + k];
        if (b == '=') {
            if (k < 2) invalid_symbol(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        if (pads > 0) invalid_symbol(body + first_pad, '=');
        if (kTable[b] == kInvalid) invalid_symbol(body + k, b);
        last_symbol = b;
        vals[morsels++] = kTable[b];
    }
    if (n > 0 && morsels < 2) throw Error("Invalid input length: " + std::to_string(body + morsels));
    if ((pads + morsels) % 4 != 0) throw Error("Invalid padding");
    const std::uint32_t bits = (std::uint32_t{vals[0]} << 26) | (std::uint32_t{vals[1]} << 20) |
                               (std::uint32_t{vals[2]} << 14) | (std::uint32_t{vals[3]} << 8);
    const std::size_t whole_bytes = morsels * 6 / 8;
    const std::uint32_t mask = whole_bytes >= 4 ? 0 : (~std::uint32_t{0} >> (whole_bytes * 8));
    if ((bits & mask) != 0) {
        throw Error("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + morsels - 1) + ".");
    }
    // The core decoder and these rules agree on what is canonical; should they ever part, the
    // value is still refused.
    throw Error("Invalid padding");
}

}  // namespace

std::vector<std::uint8_t> base64_decode_checked(std::string_view text) {
    if (auto bytes = core::base64_decode(text)) return std::move(*bytes);
    explain_rejection(text);
}

std::string sealed_text_seal(const vault::Vault& vault, std::string_view value) {
    vault::Key key = vault::vault_key_get(vault);
    vault::Bytes sealed;
    try {
        sealed = vault::seal_blob(key, vault::as_bytes(value));
    } catch (...) {
        vault::wipe(key);
        throw;
    }
    vault::wipe(key);
    return core::base64_encode(sealed);
}

std::vector<std::uint8_t> sealed_text_open(const vault::Vault& vault, std::string_view stored) {
    const auto sealed = base64_decode_checked(stored);
    vault::Key key = vault::vault_key_get(vault);
    try {
        auto plain = vault::open_blob(key, sealed);
        vault::wipe(key);
        return plain;
    } catch (...) {
        vault::wipe(key);
        throw;
    }
}

}  // namespace ovik::storage
