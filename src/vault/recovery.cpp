/*
 * Turns the data key into a phrase and kit text, and a phrase or recovery file back into an
 * installed key. The way out is short, since a 24-word phrase is the key's 32 bytes. The way back
 * runs in stages: pick the words (typed ones win over the file's), decode them, take the key from
 * them directly or unwrap it from a legacy file, test it, store it, and install it last.
 */
#include "vault/recovery.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/mcp_gate.hpp"
#include "core/unicode_text.hpp"
#include "core/error.hpp"
#include "core/utf8.hpp"
#include "vault/account_file.hpp"
#include "vault/bip39.hpp"
#include "vault/credential_copy.hpp"
#include "vault/crypto.hpp"
#include "vault/wipe_guard.hpp"

namespace ovik::vault {
namespace {

// Bounds the work on a large file: 4096 words give at most 4073 windows of 24 and 4085 of 12.
constexpr std::size_t kScanPieces = 4096;
constexpr const char* kLegacyWrongKey = "decryption failed (wrong key or corrupt data)";

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool in_word_list(std::string_view w) {
    const auto& words = bip39_words();
    return std::binary_search(words.begin(), words.end(), w);
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i != from) out += ' ';
        out += words[i];
    }
    return out;
}

// Trimmed, lower-cased, white space runs made single spaces.
std::string normalise_phrase(std::string_view phrase) {
    std::string lower = core::unicode_lower(core::trim_unicode_space(phrase));
    WipeGuard lower_guard(lower);
    auto pieces = split_unicode_space(lower);
    std::string out = join(pieces, 0, pieces.size());
    for (auto& p : pieces) core::wipe(p);
    return out;
}

// An older 12-word phrase is not the key: its entropy serves as the password for the derived key
// that unwraps the file's copy. `entropy` comes back zeroed, also when a step throws.
Key key_from_legacy(const RecoveryFile& legacy, std::vector<std::uint8_t>& entropy) {
    Key kek;
    {
        WipeGuard entropy_guard(entropy);
        const auto salt = base64_decode_or_throw(legacy.salt_b64);
        kek = core::password_key_derive(entropy, salt, legacy.m_cost, legacy.t_cost, legacy.p_cost);
    }
    WipeGuard kek_guard(kek);
    const auto wrapped = base64_decode_or_throw(legacy.wrapped_dek_b64);
    return core::data_key_unwrap(kek, wrapped, kLegacyWrongKey);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RecoveryInfo& info) {
    j = nlohmann::ordered_json::object();
    j["mnemonic"] = info.mnemonic;
    j["recovery_file_text"] = info.recovery_file_text;
}

RecoveryInfo recovery_kit_build(const Key& key) {
    RecoveryInfo info;
    info.mnemonic = bip39_encode(key);
    // One buffer, sized up front: concatenated temporaries would free copies of the phrase
    // (the key itself) without wiping them.
    static constexpr std::string_view kHead =
        "Qel Vevu - recovery kit\n"
        "\n"
        "These words ARE the key to your vault. Anyone who has them can open it, so keep this file\n"
        "somewhere safe. To restore: open Qel Vevu, choose \"Use recovery phrase\", and paste this\n"
        "file (or just type the words).\n"
        "\n";
    // The 1 is the closing newline. Any text added to the kit must be counted here too, or the
    // buffer may grow and leave an unwiped copy behind.
    info.recovery_file_text.reserve(kHead.size() + info.mnemonic.size() + 1);
    info.recovery_file_text += kHead;
    info.recovery_file_text += info.mnemonic;
    info.recovery_file_text += '\n';
    return info;
}

std::string recovery_phrase_scan(const std::string& text) {
    auto pieces = split_unicode_space(text);
    if (pieces.size() > kScanPieces) pieces.resize(kScanPieces);
    std::vector<std::string> words;
    for (auto& piece : pieces) {
        // Strips list numbers and punctuation from both ends: "3.apple," gives "apple", while
        // "12." shrinks to nothing and is dropped, so a numbered list still makes one unbroken run
        // of words.
        std::size_t b = 0, e = piece.size();
        while (b < e && !ascii_letter(piece[b])) ++b;
        while (e > b && !ascii_letter(piece[e - 1])) --e;
        if (b < e) words.push_back(core::unicode_lower(std::string_view(piece).substr(b, e - b)));
        core::wipe(piece);
    }
    // A plain ASCII word outside the list can never be part of a phrase; anything else is left
    // to the full parse (compatibility forms normalise to list words).
    std::vector<bool> hopeless(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) hopeless[i] = is_ascii(words[i]) && !in_word_list(words[i]);

    std::string found;
    // 24 goes first because a 12-word slice of a good 24-word phrase passes its own 4-bit checksum
    // about once in 16, and such a phrase has 13 slices. With fewer words than the window, the
    // inner loop does not run.
    for (const std::size_t window : {std::size_t{24}, std::size_t{12}}) {
        for (std::size_t start = 0; found.empty() && start + window <= words.size(); ++start) {
            bool possible = true;
            for (std::size_t i = start; i < start + window && possible; ++i) possible = !hopeless[i];
            if (!possible) continue;
            std::string candidate = join(words, start, window);
            if (auto entropy = bip39_decode(candidate)) {
                core::wipe(*entropy);
                found = std::move(candidate);
            } else {
                core::wipe(candidate);
            }
        }
        if (!found.empty()) break;
    }
    for (auto& w : words) core::wipe(w);
    return found;
}

RecoveryInfo recovery_regenerate(Vault& vault) {
    // Throws VaultLocked while locked. The key does not change, so the words are the same as in
    // earlier kits of this key.
    Key key = vault.key();
    WipeGuard key_guard(key);
    return recovery_kit_build(key);
}

void vault_recover(Vault& vault, platform::CredentialStore& store, const std::string& keychain_account,
                   std::string mnemonic, std::string recovery_file_contents, const RecoveredKeyCheck* check) {
    WipeGuard mnemonic_guard(mnemonic);
    WipeGuard file_guard(recovery_file_contents);
    platform::bridge_block();

    std::string typed(core::trim_unicode_space(mnemonic));
    WipeGuard typed_guard(typed);
    std::string file_text(core::trim_unicode_space(recovery_file_contents));
    WipeGuard file_text_guard(file_text);

    std::optional<std::vector<std::uint8_t>> decoded;
    std::optional<RecoveryFile> legacy;
    if (!file_text.empty()) {
        decoded = recovery_file_decode(file_text);
        if (decoded) legacy = legacy_recovery_read(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    }

    std::string file_phrase = file_text.empty() ? std::string() : recovery_phrase_scan(file_text);
    WipeGuard file_phrase_guard(file_phrase);
    if (file_phrase.empty() && decoded) {
        if (auto v2 = recovery_v2_read(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()))) {
            file_phrase = std::move(v2->phrase);
            core::wipe(v2->phrase);
        }
    }
    if (decoded) core::wipe(*decoded);

    // A reference, not a copy, so there is no further buffer to wipe. Typed words win, yet the
    // file still counts: a typed 12-word phrase is used with the file's legacy wrap.
    const std::string& chosen = !typed.empty() ? typed : file_phrase;
    if (chosen.empty()) throw Error(kNoPhrase);

    std::string normalised = normalise_phrase(chosen);
    WipeGuard normalised_guard(normalised);
    auto entropy = bip39_decode(normalised);
    if (!entropy) throw Error(kBadPhrase);

    Key key;
    WipeGuard key_guard(key);
    // 24 words carry 32 bytes, the size of the key, and are used as they are; 12 words carry 16
    // and need the legacy file.
    if (entropy->size() == key.size()) {
        std::copy(entropy->begin(), entropy->end(), key.begin());
        core::wipe(*entropy);
    } else if (legacy) {
        key = key_from_legacy(*legacy, *entropy);
    } else {
        core::wipe(*entropy);
        throw Error(kOldPhrase);
    }

    // The order matters: the check runs before the stored copy is overwritten, and a throw while
    // storing leaves the slot as it was. With a null `check` the test is skipped.
    if (check && !check->opens(keychain_account, key)) throw Error(kBadPhrase);
    keychain_store(store, keychain_account, key);
    vault.install(key);
}

}  // namespace ovik::vault
