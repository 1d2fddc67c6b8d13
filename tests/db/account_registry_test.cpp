// The account registry file: read as it is, replaced whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "db/account_registry.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace ovik::test;

TEST(AccountRegistry, RoundTripByteForByte) {
    TempFolder dir;
    const std::string path = dir / "vode.qel.desktop/ovik-accounts.json";
    EXPECT_EQ(db::account_registry_read_at(path), "");  // a new installation: empty, nothing created
    EXPECT_FALSE(std::filesystem::exists(dir / "vode.qel.desktop"));

    const std::string registry = "{\n  \"version\": 1,\n  \"lastUsedId\": \"default\",\n  \"accounts\": []\n}\n";
    db::account_registry_write_at(path, registry);  // creates the data folder
    EXPECT_EQ(db::account_registry_read_at(path), registry);  // the final line end kept

    db::account_registry_write_at(path, "not json at all");
    EXPECT_EQ(db::account_registry_read_at(path), "not json at all");
    EXPECT_EQ(names_in(dir / "vode.qel.desktop"), std::set<std::string>{"ovik-accounts.json"});
}

TEST(AccountRegistry, UnreadableFileIsAnErrorNotAnEmptyList) {
    TempFolder dir;
    const std::string path = dir / "ovik-accounts.json";
    std::filesystem::create_directory(path);  // something that exists but cannot be read as a file
    EXPECT_THROW(db::account_registry_read_at(path), Error);

    const std::string bad = dir / "bad.json";
    write_file(bad, std::string("{\"x\":\"\xff\"}"));
    try {
        db::account_registry_read_at(bad);
        FAIL() << "invalid UTF-8 read as text";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
    }
}

TEST(AccountRegistry, PathIsInTheApplicationDataFolder) {
    EXPECT_TRUE(db::account_registry_path().ends_with("/vode.qel.desktop/ovik-accounts.json"));
}
