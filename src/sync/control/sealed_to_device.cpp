/*
 * Encrypts bytes for one device and opens them again, deriving a new AES key for each message from
 * two X25519 agreements. Sealing and opening reach the same key from opposite ends, because an
 * agreement gives the same value from either side and both directions feed seal_key in the same
 * order.
 */
#include "sync/control/sealed_to_device.hpp"

#include <algorithm>
#include <cstring>

#include "core/aead.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/x25519.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/keys/key_wipe.hpp"

namespace ovik::sync {

namespace {

constexpr std::uint8_t kMagic[4] = {'R', 'S', 'T', '1'};
constexpr std::string_view kInfo = "qel-sync/v1/seal-to";
// Offsets into the blob: 4 bytes of magic and 32 of key make 36, and 12 of nonce make 48. The
// 16-byte tag brings an empty message to 64, the overhead constant.
constexpr std::size_t kNonceAt = 36;
constexpr std::size_t kCipherAt = 48;

void put(core::Bytes& out, std::span<const std::uint8_t> bytes) {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

// HKDF of dh1 | dh2 salted with E | S | R; both agreements are wiped.
core::Key seal_key(core::Key& dh1, core::Key& dh2, std::span<const std::uint8_t> e, std::span<const std::uint8_t> s,
                   std::span<const std::uint8_t> r) {
    core::Bytes ikm;
    put(ikm, dh1);
    put(ikm, dh2);
    core::wipe(dh1);
    core::wipe(dh2);
    core::Bytes salt;
    // The order is part of the format: sender before recipient on both sides, or the two would
    // derive different keys.
    put(salt, e);
    put(salt, s);
    put(salt, r);
    auto out = core::hkdf_sha256(ikm, salt, core::as_bytes(kInfo), 32);
    core::wipe(ikm);
    core::Key key{};
    std::copy(out.begin(), out.end(), key.begin());
    core::wipe(out);
    return key;
}

}  // namespace

DeviceKeyPair device_key_pair(DeviceFiles& files, const DeviceIdentity& identity, const vault::Vault& vault) {
    DeviceKeyPair pair;
    pair.secret = device_secret_get(files, identity, vault, "key");
    // Derived each time, so it cannot disagree with the secret.
    pair.public_key = device_public_key(pair.secret);
    return pair;
}

core::Bytes seal_to_device(const DeviceKeyPair& own, std::span<const std::uint8_t> recipient_public,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
    core::Key ephemeral{};
    // A fresh ephemeral key gives each message its own AES key, so sealing the same text twice
    // gives different blobs.
    core::random_bytes(ephemeral);
    KeyWipe wipe_ephemeral(ephemeral);
    const core::Key e_public = device_public_key(ephemeral);
    core::Key dh1 = core::x25519_agree(ephemeral, recipient_public);
    KeyWipe wipe1(dh1);
    // Ties the message to the sender: dh1 alone could be made by anyone who has the recipient's
    // public key.
    core::Key dh2 = core::x25519_agree(own.secret, recipient_public);
    KeyWipe wipe2(dh2);
    core::Key key = seal_key(dh1, dh2, e_public, own.public_key, recipient_public);
    KeyWipe wipe_key(key);
    core::GcmNonce nonce{};
    core::random_bytes(nonce);
    core::Bytes out;
    out.reserve(kSealedToDeviceOverhead + plaintext.size());
    put(out, kMagic);
    put(out, e_public);
    put(out, nonce);
    core::gcm_seal(key, nonce, aad, plaintext, out);
    return out;
}

core::Bytes open_sealed_to_device(const DeviceKeyPair& own, std::span<const std::uint8_t> sender_public,
                                  std::span<const std::uint8_t> aad, std::span<const std::uint8_t> blob) {
    // The length test also guarantees that the fixed offsets used below lie inside the blob.
    if (blob.size() < kSealedToDeviceOverhead || !std::equal(std::begin(kMagic), std::end(kMagic), blob.begin()))
        throw Error("not sealed for a device");
    const auto e_public = blob.subspan(4, 32);
    core::Key dh1 = core::x25519_agree(own.secret, e_public);
    KeyWipe wipe1(dh1);
    core::Key dh2 = core::x25519_agree(own.secret, sender_public);
    KeyWipe wipe2(dh2);
    // Here the sender's key is the parameter and the recipient's is our own, the reverse of
    // sealing, so the arguments trade places to keep the salt equal.
    core::Key key = seal_key(dh1, dh2, e_public, sender_public, own.public_key);
    KeyWipe wipe_key(key);
    core::GcmNonce nonce{};
    std::copy_n(blob.begin() + kNonceAt, nonce.size(), nonce.begin());
    auto plain = core::gcm_open(key, nonce, aad, blob.subspan(kCipherAt));
    // One error covers another recipient, another sender, different associated data and altered
    // bytes, since a failed tag does not tell them apart.
    if (!plain) throw Error("not sealed for this device");
    return std::move(*plain);
}

}  // namespace ovik::sync
