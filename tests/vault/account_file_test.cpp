/*
 * Pins down the text formats that hold an account's wrapped key: the account record, the recovery
 * blob, two forms of recovery file and the base64 beneath them. Writers are compared with exact
 * strings, so key order, spacing and escapes are part of the contract. Readers get accepted and
 * refused inputs side by side; a refused text gives an empty result, while the throwing base64
 * decoder reports the fault in its message. The account tests build on one sample record and one
 * minimal JSON text, into which further members are spliced.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "vault/account_file.hpp"
#include "vault/crypto.hpp"
#include "vault_support.hpp"

using namespace ovik;
using namespace ovik::vault;

namespace {

// 22 symbols and two padding signs, the base64 length of 16 bytes; the 88 symbols below are that
// of 66 bytes.
const std::string kSalt = "AAAAAAAAAAAAAAAAAAAAAA==";
const std::string kWrapped(88, 'A');

// The username mixes a quote, a backslash, a newline, a tab, two control bytes and a non-ASCII
// letter to exercise escaping. Version, kdf and costs are left at the defaults of AccountFile,
// which the layout tests then see written out.
AccountFile sample() {
    AccountFile f;
    f.username = "Ann \"A\" \\ \n\t\x01\x7f é";
    f.salt_b64 = kSalt;
    f.wrapped_dek_b64 = kWrapped;
    return f;
}

// A record of the base keys with `extra` members spliced in after the opening brace.
std::string base_json(const std::string& extra = "") {
    // The extra text must end with its own comma, since the version key follows directly. A
    // defined key passed this way comes first and the base one becomes the duplicate.
    return "{" + extra + R"("version":1,"username":"ann","kdf":"argon2id","m_cost":19456,"t_cost":2,"p_cost":1,)"
                         R"("salt_b64":"s","wrapped_dek_b64":"w"})";
}

TEST(AccountFileFormat, CompactLayoutHasTheKeysInOrderAndEscapesOnlyWhatJsonRequires) {
    EXPECT_EQ(account_file_compact(sample()),
              "{\"version\":1,\"username\":\"Ann \\\"A\\\" \\\\ \\n\\t\\u0001\x7f é\",\"kdf\":\"argon2id\","
              "\"m_cost\":19456,\"t_cost\":2,\"p_cost\":1,\"salt_b64\":\"" + kSalt + "\",\"wrapped_dek_b64\":\"" +
                  kWrapped +
                  "\",\"ovik_salt_b64\":null,\"ovik_wrapped_dek_b64\":null,\"ovik_m_cost\":null,"
                  "\"ovik_t_cost\":null,\"ovik_p_cost\":null,\"biometric\":false}");
}

TEST(AccountFileFormat, PrettyLayoutPutsEachMemberOnItsLine) {
    AccountFile f = sample();
    f.username = "b";
    f.ovik_salt_b64 = "x";
    f.ovik_m_cost = 7;
    f.biometric = true;
    EXPECT_EQ(account_file_pretty(f),
              "{\n  \"version\": 1,\n  \"username\": \"b\",\n  \"kdf\": \"argon2id\",\n  \"m_cost\": 19456,\n"
              "  \"t_cost\": 2,\n  \"p_cost\": 1,\n  \"salt_b64\": \"" + kSalt + "\",\n  \"wrapped_dek_b64\": \"" +
                  kWrapped +
                  "\",\n  \"ovik_salt_b64\": \"x\",\n  \"ovik_wrapped_dek_b64\": null,\n  \"ovik_m_cost\": 7,\n"
                  "  \"ovik_t_cost\": null,\n  \"ovik_p_cost\": null,\n  \"biometric\": true\n}");
}

// Every companion value is set, so a member dropped or swapped by either writer or by the parser
// breaks the equality.
TEST(AccountFileFormat, BothLayoutsReadBackAsTheSameRecord) {
    AccountFile f = sample();
    f.ovik_salt_b64 = "x";
    f.ovik_wrapped_dek_b64 = "y";
    f.ovik_m_cost = 1;
    f.ovik_t_cost = 2;
    f.ovik_p_cost = 3;
    f.biometric = true;
    EXPECT_EQ(account_file_parse(account_file_compact(f)), f);
    EXPECT_EQ(account_file_parse(account_file_pretty(f)), f);
}

TEST(AccountFileFormat, ReadingRules) {
    struct Case {
        const char* what;
        std::string json;
        bool readable;
    };
    // Unknown keys may repeat and hold anything, but a defined key may appear once only. Numbers
    // must be plain digits: 19456.0 is refused although it is whole, 4294967295 is the largest
    // cost taken, and version 256 is too big. The kdf name, the version and an empty username are
    // not judged here, so scrypt with version 2 still reads. Biometric may be absent but not null,
    // unlike the companion keys.
    const Case cases[] = {
        {"plain", base_json(), true},
        {"surrounding white space", " \r\n\t" + base_json() + "\n ", true},
        {"unknown keys of any value, repeated", base_json(R"("remember":true,"x":{"a":[1,{"b":2}]},"remember":null,)"), true},
        {"keys in another order", R"({"wrapped_dek_b64":"w","salt_b64":"s","p_cost":1,"t_cost":2,"m_cost":19456,"kdf":"scrypt","username":"","version":2})", true},
        {"companion keys null", base_json(R"("ovik_salt_b64":null,"ovik_wrapped_dek_b64":null,"ovik_m_cost":null,"ovik_t_cost":null,"ovik_p_cost":null,)"), true},
        {"biometric true", base_json(R"("biometric":true,)"), true},
        {"biometric null", base_json(R"("biometric":null,)"), false},
        {"biometric as number", base_json(R"("biometric":1,)"), false},
        {"defined key twice", base_json(R"("username":"bob",)"), false},
        {"cost with a fraction", R"({"version":1,"username":"a","kdf":"k","m_cost":19456.0,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"cost with a sign", R"({"version":1,"username":"a","kdf":"k","m_cost":-1,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"cost with an exponent", R"({"version":1,"username":"a","kdf":"k","m_cost":1e4,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"cost above 32 bits", R"({"version":1,"username":"a","kdf":"k","m_cost":4294967296,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"cost at the 32-bit limit", R"({"version":1,"username":"a","kdf":"k","m_cost":4294967295,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", true},
        {"version 256", R"({"version":256,"username":"a","kdf":"k","m_cost":1,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"companion cost as text", base_json(R"("ovik_m_cost":"1",)"), false},
        {"missing salt", R"({"version":1,"username":"a","kdf":"k","m_cost":1,"t_cost":2,"p_cost":1,"wrapped_dek_b64":"w"})", false},
        {"username null", R"({"version":1,"username":null,"kdf":"k","m_cost":1,"t_cost":2,"p_cost":1,"salt_b64":"s","wrapped_dek_b64":"w"})", false},
        {"byte-order mark", "\xEF\xBB\xBF" + base_json(), false},
        {"text after the object", base_json() + "x", false},
        {"two objects", base_json() + base_json(), false},
        {"an array", "[" + base_json() + "]", false},
        {"damaged JSON", base_json().substr(0, 40), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(account_file_parse(c.json).has_value(), c.readable) << c.what;
}

TEST(AccountFileFormat, MissingAndNullCompanionKeysReadAlikeAndAreWrittenAsNull) {
    const auto missing = account_file_parse(base_json());
    const auto nulls = account_file_parse(base_json(R"("ovik_salt_b64":null,"ovik_wrapped_dek_b64":null,"ovik_m_cost":null,"ovik_t_cost":null,"ovik_p_cost":null,)"));
    ASSERT_TRUE(missing && nulls);
    EXPECT_EQ(*missing, *nulls);
    EXPECT_FALSE(missing->biometric);
    // The searched text runs to the closing brace, so it also proves that nothing is written after
    // biometric.
    EXPECT_NE(account_file_compact(*missing).find(R"("ovik_salt_b64":null,"ovik_wrapped_dek_b64":null,"ovik_m_cost":null,"ovik_t_cost":null,"ovik_p_cost":null,"biometric":false})"), std::string::npos);
}

// A missing file reads as empty. The file on disk holds the compact layout, and mode 0600 lets
// only its owner read or write it.
TEST(AccountFileFormat, FileReadAndAtomicWriteWithPrivateMode) {
    test::TempDir dir;
    const std::string path = dir / "ovik-account.json";
    EXPECT_FALSE(account_file_read(path));
    account_file_write(path, sample());
    EXPECT_EQ(test::read_file(path), account_file_compact(sample()));
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(account_file_read(path), sample());
}

TEST(RecoveryBlobFormat, EncodesCompactlyAndReadsStrictly) {
    OvikRecoveryBlob b{1, "c2FsdA==", "d3JhcA==", 19456, 2, 1};
    EXPECT_EQ(recovery_blob_encode(b),
              R"({"v":1,"salt_b64":"c2FsdA==","wrapped_dek_b64":"d3JhcA==","m_cost":19456,"t_cost":2,"p_cost":1})");
    EXPECT_EQ(recovery_blob_decode(recovery_blob_encode(b)), b);
    // Decoding checks the shape and not the sense of the values: version 7 and zero costs are
    // accepted, while a missing or null member is refused.
    EXPECT_EQ(recovery_blob_decode(R"({"v":7,"salt_b64":"s","wrapped_dek_b64":"w","m_cost":0,"t_cost":0,"p_cost":100})")->v, 7);
    EXPECT_FALSE(recovery_blob_decode(R"({"v":1,"salt_b64":"s","wrapped_dek_b64":"w","m_cost":1,"t_cost":1})"));
    EXPECT_FALSE(recovery_blob_decode(R"({"v":1,"salt_b64":null,"wrapped_dek_b64":"w","m_cost":1,"t_cost":1,"p_cost":1})"));
}

// Costs absent from the file fall back to 19456, 2 and 1, and costs that are present win, as the 3
// in the last case shows. Without a nonce the file is refused.
TEST(RecoveryFileFormats, OlderFileDefaultsItsCostsAndNeedsTheNonce) {
    const auto legacy = legacy_recovery_read(R"({"version":1,"kdf":"argon2id","salt_b64":"s","nonce_b64":"n","wrapped_dek_b64":"w"})");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->m_cost, 19456u);
    EXPECT_EQ(legacy->t_cost, 2u);
    EXPECT_EQ(legacy->p_cost, 1u);
    EXPECT_FALSE(legacy_recovery_read(R"({"version":1,"kdf":"argon2id","salt_b64":"s","wrapped_dek_b64":"w"})"));
    EXPECT_EQ(legacy_recovery_read(R"({"version":1,"kdf":"k","m_cost":64,"t_cost":3,"p_cost":2,"salt_b64":"s","nonce_b64":"n","wrapped_dek_b64":"w"})")->t_cost, 3u);
}

// The version is checked as well as the phrase, so a well-formed phrase under version 1 is still
// refused.
TEST(RecoveryFileFormats, SecondFormIsTakenOnlyWithVersionTwo) {
    EXPECT_EQ(recovery_v2_read(R"({"v":2,"phrase":"a b"})")->phrase, "a b");
    EXPECT_FALSE(recovery_v2_read(R"({"v":1,"phrase":"a b"})"));
    EXPECT_FALSE(recovery_v2_read(R"({"v":2})"));
}

// White space is dropped at the two ends only, Unicode kinds included. A line break after the
// eighth symbol is refused, so wrapped base64 does not read.
TEST(RecoveryFileFormats, FileTextIsTrimmedThenStrictBase64) {
    const std::string b64 = core::base64_encode(core::as_bytes(R"({"v":2,"phrase":"x"})"));
    EXPECT_TRUE(recovery_file_decode("\n\n  " + b64 + "\r\n\n"));
    EXPECT_TRUE(recovery_file_decode("\xE2\x80\x83" + b64 + "\xC2\xA0"));  // Unicode white space
    EXPECT_FALSE(recovery_file_decode(b64.substr(0, 8) + "\n" + b64.substr(8)));
    EXPECT_FALSE(recovery_file_decode("not base64"));
}

// Symbols are reported by their decimal byte value, 46 for a dot and 61 for an equals sign, with
// offsets counted from zero. In AB== the B carries bits beyond the single decoded byte; they would
// be lost silently, so it is rejected.
TEST(StrictBase64, DecoderDescribesTheFault) {
    EXPECT_EQ(base64_decode_or_throw("AAAA").size(), 3u);
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"AA.A", "Invalid symbol 46, offset 2."},
        {"AAAAA", "Invalid input length."},
        {"AAA", "Invalid padding"},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"A=AA", "Invalid symbol 61, offset 1."},
    };
    for (const auto& c : cases) {
        try {
            base64_decode_or_throw(c.text);
            // Reached only when the decoder did not throw; without it a wrongly accepted text
            // would pass unnoticed.
            ADD_FAILURE() << c.text << " decoded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
