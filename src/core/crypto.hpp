#pragma once
// The sealed-blob format of every encrypted file and value, the key-wrap building blocks,
// Argon2id and wiping. (Sealing with the vault's own key is vault/crypto.hpp.)
//   "OVIK" '1' 0x01 | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_buffer.hpp"
#include "core/error.hpp"

namespace ovik::core {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSealOverhead = 34;

Bytes seal_blob(const Key& key, std::span<const std::uint8_t> plaintext);   // "encryption failed"
Bytes open_blob(const Key& key, std::span<const std::uint8_t> sealed);      // "not an OVIK blob", "decryption failed (wrong key or corrupt data)"

// Each piece of plaintext as it passes through the cipher, while it is in cache: for work of
// the same pass over the bytes, such as hashing them.
using PieceSink = std::function<void(std::span<const std::uint8_t>)>;
// The roads of large documents, whose output is not zero-filled before the cipher writes it.
// open_blob that also hands every decrypted piece to `sink` (when set), in order. The pieces
// are not yet authenticated when the sink sees them: keep only what is thrown away if the call fails.
ByteBuffer open_blob(const Key& key, std::span<const std::uint8_t> sealed, const PieceSink& sink);
// seal_blob of the parts' concatenation, never built as one buffer; `sink` (when set) sees
// every plaintext piece, in order.
ByteBuffer seal_blob_parts(const Key& key, std::span<const std::span<const std::uint8_t>> parts, const PieceSink& sink);

// The same two roads with the sealed text outside memory (a file), taken a piece at a time so
// that it is never held whole beside the plaintext. `read(offset, into)` fills `into` with the
// sealed bytes at `offset` and says false when the text ends first; `size` is its length.
using SealedReader = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> into)>;
ByteBuffer open_blob_read(const Key& key, std::uint64_t size, const SealedReader& read, const PieceSink& sink);
// seal_blob_parts whose sealed bytes are handed to `write` in order, a piece at a time.
void seal_blob_parts_write(const Key& key, std::span<const std::span<const std::uint8_t>> parts, const PieceSink& sink,
                           const PieceSink& write);

// True when `bytes` starts with the five bytes "OVIK1".
bool looks_sealed(std::span<const std::uint8_t> bytes);

// Argon2id v0x13, 32-byte output. "bad kdf params: ..." / "kdf failed: ...".
Key password_key_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost);

// A wrapped data key, or an encrypted database, that does not open under the key given (a
// wrong password or phrase, another account's vault); the text is the caller's.
class WrongKey : public Error {
public:
    explicit WrongKey(const std::string& text) : Error(text) {}
};

// Opens a wrapped data key; `kek` is wiped whatever the outcome.
// Fails with WrongKey(`wrong_key_text`) when it does not open, "bad DEK length" when not 32 bytes.
Key data_key_unwrap(Key& kek, std::span<const std::uint8_t> wrapped, const std::string& wrong_key_text);
// Seals the data key under `kek`, then wipes `kek`.
Bytes data_key_wrap(Key& kek, const Key& data_key);

// Overwrites memory with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);
template <class T>
void wipe(T& object) { wipe(object.data(), object.size() * sizeof(*object.data())); }

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ovik::core
