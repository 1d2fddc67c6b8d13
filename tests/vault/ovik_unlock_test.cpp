// Unlocking with the companion-site wrap of the account file: which costs the derivation
// takes, the refusals in their order, and the automation-bridge gate that runs first.
#include <gtest/gtest.h>

#include <optional>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "platform/mcp_gate.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "vault/account_file.hpp"
#include "vault/recovery_wrap.hpp"
#include "vault_support.hpp"

using namespace ovik;
using namespace ovik::vault;
using test::error_of;

namespace {

struct OvikCosts {
    std::optional<std::uint32_t> m, t, p;
};

// An account file whose own costs are `own` and whose companion wrap holds `key` under
// "site pw" derived with `wrapped_with`, the companion costs stored as `stored`.
class OvikUnlock : public ::testing::Test {
protected:
    test::TempDir dir;
    const std::string account = dir / "ovik-account.json";
    const Key key = test::key_of(40);
    Vault vault;

    void write_account(const std::string& user, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                       const std::optional<OvikCosts>& stored, std::uint32_t wm = 0, std::uint32_t wt = 0,
                       std::uint32_t wp = 0) {
        AccountFile f;
        f.username = user;
        f.m_cost = m;
        f.t_cost = t;
        f.p_cost = p;
        std::uint8_t salt[16];
        for (std::size_t i = 0; i < sizeof salt; ++i) salt[i] = static_cast<std::uint8_t>(i);
        f.salt_b64 = core::base64_encode(salt);
        f.wrapped_dek_b64 = core::base64_encode(salt);  // the password wrap plays no part here
        if (stored) {
            Key kek = core::password_key_derive(core::as_bytes(std::string_view("site pw")), salt, wm, wt, wp);
            f.ovik_salt_b64 = core::base64_encode(salt);
            f.ovik_wrapped_dek_b64 = core::base64_encode(core::data_key_wrap(kek, key));
            f.ovik_m_cost = stored->m;
            f.ovik_t_cost = stored->t;
            f.ovik_p_cost = stored->p;
        }
        account_file_write(account, f);
    }
};

// Each companion cost that is null is the account's own; one that is set is used as it stands,
// not brought into range.
TEST_F(OvikUnlock, CostsDefaultOneByOneToTheAccountsOwn) {
    const struct {
        const char* name;
        std::uint32_t m, t, p;
        OvikCosts stored;
        const char* error;  // null: it opens
    } cases[] = {
        {"all null", 32, 2, 2, {}, nullptr},
        {"all set", 16, 1, 1, {32, 2, 2}, nullptr},
        {"only passes set", 32, 1, 2, {std::nullopt, 2, std::nullopt}, nullptr},
        {"memory and lanes set", 16, 2, 1, {32, std::nullopt, 2}, nullptr},
        {"a set cost wins over the account's", 32, 2, 2, {std::nullopt, 1, std::nullopt}, "incorrect OVIK password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_account("ann", c.m, c.t, c.p, c.stored, 32, 2, 2);
        Vault slot;
        if (c.error) {
            EXPECT_EQ(error_of([&] { vault_unlock_ovik(slot, account, "site pw"); }), c.error);
            EXPECT_FALSE(slot.holds_key());
        } else {
            vault_unlock_ovik(slot, account, "site pw");
            EXPECT_EQ(slot.key(), key);
        }
    }
    // A stored memory cost below Argon2id's floor reaches the derivation unclamped.
    write_account("ann", 32, 2, 2, OvikCosts{4, std::nullopt, std::nullopt}, 32, 2, 2);
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }).rfind("bad kdf params: ", 0), 0u);
}

TEST_F(OvikUnlock, RefusalsLeaveTheSlotAsItWas) {
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }), "no local account on this device");
    write_account("ann", 8, 1, 1, std::nullopt);
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }), "no OVIK recovery is set up on this device");

    write_account("ann", 8, 1, 1, OvikCosts{}, 8, 1, 1);
    const Key before = test::key_of(1);
    vault.install(before);
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site PW"); }), "incorrect OVIK password");
    EXPECT_EQ(vault.key(), before);
    vault.take_and_wipe();
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, ""); }), "incorrect OVIK password");
    EXPECT_FALSE(vault.holds_key());

    // A stored field that is not base64: the decoder's own words.
    auto f = *account_file_read(account);
    f.ovik_salt_b64 = "not base64!";
    account_file_write(account, f);
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }).rfind("Invalid ", 0), 0u);
    EXPECT_FALSE(vault.holds_key());

    write_account("ann", 8, 1, 1, OvikCosts{}, 8, 1, 1);
    vault_unlock_ovik(vault, account, "site pw");
    EXPECT_EQ(vault.key(), key);
}

// The gate hears the account's name before anything else is looked at, as with every unlock.
TEST_F(OvikUnlock, TheAccountCheckComesFirst) {
    test::ScopedEnvVar any("QEL_MCP_ANY_ACCOUNT", std::nullopt);
    platform::bridge_set_active(true);
    int closed = 0;
    const auto connect = [&] { platform::bridge_add_connection([&] { ++closed; }); };

    write_account("Qwivex", 8, 1, 1, std::nullopt);
    connect();
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }), "no OVIK recovery is set up on this device");
    EXPECT_EQ(closed, 0);

    write_account("ann", 8, 1, 1, std::nullopt);
    EXPECT_EQ(error_of([&] { vault_unlock_ovik(vault, account, "site pw"); }), "no OVIK recovery is set up on this device");
    EXPECT_EQ(closed, 1);

    platform::bridge_set_active(false);
}

}  // namespace
