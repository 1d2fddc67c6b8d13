// A recovered key proves it opens this device's library before it is installed.
#include <gtest/gtest.h>

#include <memory>

#include "db/connection.hpp"
#include "db/data_root.hpp"
#include "db/open.hpp"
#include "library/recovered_key.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "vault/credential_copy.hpp"
#include "vault/recovery.hpp"
#include "vault/vault_support.hpp"

using namespace ovik;

namespace {

vault::Key filled(std::uint8_t b) {
    vault::Key k;
    k.fill(b);
    return k;
}
// The key 0x7f x 32 and its phrase; the key 0x80 x 32 and its phrase.
const std::string kPhrase7f =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal winner "
    "thank year wave sausage worth title";
const std::string kPhrase80 =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic avoid "
    "letter advice cage absurd amount doctor acoustic bless";

}  // namespace

class RecoveredKey : public test::VaultFixture {
protected:
    const std::string data = dir / "data";
    const std::string library = dir / "library";
    db::DataRoot root;
    vault::RecoveredKeyCheck check;

    void SetUp() override {
        test::VaultFixture::SetUp();
        test::put_file(data + "/ovik-data-dir.txt", library + "\n");
        vault::Vault owner;
        owner.install(filled(0x7f));
        std::filesystem::create_directories(library);
        db::open_database(library + "/ovik.db", owner, [] {});
        check.set([this](const std::string& account, const vault::Key& key) {
            return library::recovered_key_opens(root, data, account, key);
        });
    }
};

TEST_F(RecoveredKey, TheDatabasesOfTheAccount) {
    const std::string db = library + "/ovik.db";
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {db}}, {"dek-v1", {db}}, {"dek-v1-other", {}}, {"something-else", {}}, {"dek-v1-../x", {}}};
    for (const auto& [account, want] : cases) EXPECT_EQ(library::recovery_databases(root, data, account), want) << account;
    test::put_file(data + "/ovik-data-dir-other.txt", library);
    EXPECT_EQ(library::recovery_databases(root, data, "dek-v1-other"), std::vector<std::string>{db});
    root.set(library);  // the open data root counts once
    EXPECT_EQ(library::recovery_databases(root, data, "dek-v1"), std::vector<std::string>{db});
}

TEST_F(RecoveredKey, OnlyTheKeyThatOpensTheLibraryIsInstalled) {
    // A valid phrase of another key: refused with the phrase's text, nothing stored or installed.
    EXPECT_EQ(test::error_of([&] { vault::vault_recover(vault, credentials, "", kPhrase80, "", &check); }),
              vault::kBadPhrase);
    EXPECT_FALSE(vault.holds_key());
    EXPECT_FALSE(vault::keychain_load(credentials, "dek-v1").has_value());

    vault::vault_recover(vault, credentials, "", kPhrase7f, "", &check);
    EXPECT_EQ(vault.key(), filled(0x7f));
    EXPECT_EQ(vault::keychain_load(credentials, "dek-v1"), filled(0x7f));
    vault::keychain_delete(credentials, "dek-v1");

    // An account this device has no library for has nothing to prove against.
    EXPECT_TRUE(library::recovered_key_opens(root, data, "dek-v1-new", filled(0x80)));
}
