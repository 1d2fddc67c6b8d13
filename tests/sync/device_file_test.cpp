// The device file: slot names, identities, seq counters reserved on disk across a restart,
// moving identities, the sealed device secret, a damaged file kept aside, not overwritten, and
// the device's default name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "db/vault_db_support.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/devices/device_keys.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::TempFolder;

namespace {

// The constructor makes only the temporary folder. The app folder inside it comes into being with
// the first device_file_load or write(), so a test can start with no device file at all, as on a
// first run.
struct Home {
    TempFolder dir;
    std::string app() const { return dir / "app"; }
    std::string file() const { return dir / "app/sync-device.json"; }
    // Parses the file from disk on every call, so a test sees what was really written and not the
    // counters that DeviceFiles holds in memory. It throws when the file is not valid JSON.
    nlohmann::json read() const { return nlohmann::json::parse(core::read_file(file())); }
    // Replaces the whole file without going through DeviceFiles, as an edit from outside would.
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the next call reads it.
    void write(const std::string& text) const {
        std::filesystem::create_directories(app());
        std::ofstream(file()) << text;
    }
};

}  // namespace

TEST(DeviceFile, SlotsIgnoreSlashStyleTrailingSlashesAndCase) {
    // Each spelling below comes down to the same folded path, c:/users/me/vault, before it is
    // hashed. A slot that depended on the spelling would give one vault folder several identities
    // on the same device.
    const std::string slot = sync::device_slot("C:\\Users\\Me\\Vault\\");
    EXPECT_EQ(slot.size(), 16u);
    EXPECT_EQ(slot.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sync::device_slot("c:/users/me/vault"), slot);
    EXPECT_EQ(sync::device_slot("C:/Users/Me/Vault//"), slot);
    EXPECT_EQ(sync::device_slot("/HOME/ÄRGER"), sync::device_slot("/home/ärger"));  // full Unicode case
    EXPECT_NE(sync::device_slot("c:/users/me/vault2"), slot);
    // The first 16 hex digits of SHA-256 over "qel-sync/v1/slot", a zero byte, "/home/u/lib".
    EXPECT_EQ(sync::device_slot("/home/u/Lib/"), "387d1b2412ff58d4");
    EXPECT_EQ(sync::device_slot("\\home\\u\\LIB"), "387d1b2412ff58d4");
}

TEST(DeviceFile, LoadingKeepsAnIdAndReplacesAnEntryWithoutAValidOne) {
    Home home;
    sync::DeviceFiles files;
    const auto first = sync::device_file_load(files, home.app(), "/data/a");
    EXPECT_EQ(first.id.size(), 32u);
    EXPECT_EQ(first.file, home.file());
    EXPECT_EQ(sync::device_file_load(files, home.app(), "/data/a").id, first.id);
    // Looking up a slot only reads: /data/a answers the id stored by the load above, while
    // /data/b, never loaded, answers none and gets no entry.
    EXPECT_EQ(sync::device_slot_id(files, home.app(), "/data/a"), first.id);
    EXPECT_EQ(sync::device_slot_id(files, home.app(), "/data/b"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(home.file().c_str(), &st), 0);
    // The mask keeps the nine permission bits. Only the owner may read or write the file, which
    // also holds the sealed device secrets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto doc = home.read();
    // An id has 32 characters, so 31 make the entry invalid although the text is otherwise fine.
    // The seq of 7 and the key go with it, because both belonged to the identity that is being
    // replaced.
    doc[first.slot] = {{"id", std::string(31, 'a')}, {"seq", 7}, {"key", "x"}};
    home.write(doc.dump());
    const auto again = sync::device_file_load(files, home.app(), "/data/a");
    EXPECT_NE(again.id, first.id);
    EXPECT_EQ(home.read()[first.slot], nlohmann::json({{"id", again.id}, {"seq", 0}}));  // the other keys dropped
}

TEST(DeviceFile, TheOpenVaultsIdentityIsKnownOnceItLoaded) {
    Home home;
    sync::DeviceFiles files;
    // Before the first load there is no identity to answer with, so the result is none and not an
    // error.
    EXPECT_EQ(sync::this_device_id(files, "/data/a"), std::nullopt);
    const auto loaded = sync::open_vault_identity(files, home.app(), "/data/a");
    EXPECT_EQ(sync::this_device_id(files, "/data/a").value().id, loaded.id);
    EXPECT_EQ(sync::this_device_id(files, std::nullopt), std::nullopt);  // no vault open
    // Once a vault has loaded, another folder gets an id of its own and never the open vault's.
    EXPECT_NE(sync::this_device_id(files, "/data/b").value().id, loaded.id);
}

TEST(DeviceFile, SeqsResumeAboveTheReservationAfterARestart) {
    Home home;
    auto files = std::make_unique<sync::DeviceFiles>();
    const auto identity = sync::device_file_load(*files, home.app(), "/data/a");
    auto doc = home.read();
    // The stored seq is the highest one reserved, not the last one used. Changing it here works
    // because loading the identity does not read the counter yet; the first record_seq_next does.
    doc[identity.slot]["seq"] = 100;
    home.write(doc.dump());
    EXPECT_EQ(sync::record_seq_next(*files, identity), 101u);
    EXPECT_EQ(sync::record_seq_next(*files, identity), 102u);
    // 101 lies above the stored 100, so a block of 64 is reserved on disk before it is handed out:
    // 101 to 164. Seqs inside the block then need no write.
    EXPECT_EQ(home.read()[identity.slot]["seq"], 164);
    for (int i = 0; i < 62; ++i) sync::record_seq_next(*files, identity);  // 103 .. 164: no write
    EXPECT_EQ(home.read()[identity.slot]["seq"], 164);
    EXPECT_EQ(sync::record_seq_next(*files, identity), 165u);
    EXPECT_EQ(home.read()[identity.slot]["seq"], 228);

    files = std::make_unique<sync::DeviceFiles>();  // a restart: the counters are gone
    // The new object knows only the file, which says 228, so it goes on at 229. Seqs 166 to 228
    // were reserved but never used and are skipped: a gap does no harm, while a repeated seq could
    // pass for an old record.
    EXPECT_EQ(sync::record_seq_next(*files, identity), 229u);
    EXPECT_EQ(home.read()[identity.slot]["id"], identity.id);
}

TEST(DeviceFile, SeqsReservedAheadComeWithoutAWriteAndInTheSameOrder) {
    Home home;
    sync::DeviceFiles files;
    const auto identity = sync::device_file_load(files, home.app(), "/data/a");
    EXPECT_EQ(sync::record_seq_reserved(files, identity), std::nullopt);  // nothing reserved yet
    // Room is made for 100 seqs plus 63 more: 0 + 100 + 63 = 163. A plain record_seq_next is the
    // same sum for one seq, 0 + 1 + 63 = 64.
    EXPECT_TRUE(sync::record_seq_reserve(files, identity, 100));
    EXPECT_EQ(home.read()[identity.slot]["seq"], 163);  // the 100 asked for and the usual reserve
    EXPECT_TRUE(sync::record_seq_reserve(files, identity, 100));  // covered already: no second write
    EXPECT_EQ(home.read()[identity.slot]["seq"], 163);
    EXPECT_EQ(sync::record_seq_reserved(files, identity), 1u);
    // Both calls draw from one counter, so 2 follows the 1 that record_seq_reserved gave out. They
    // differ only when the reserve is empty: record_seq_next writes a new block,
    // record_seq_reserved answers none.
    EXPECT_EQ(sync::record_seq_next(files, identity), 2u);
    for (std::uint64_t seq = 3; seq <= 163; ++seq) EXPECT_EQ(sync::record_seq_reserved(files, identity), seq);
    EXPECT_EQ(sync::record_seq_reserved(files, identity), std::nullopt);  // the reserve ran out
    EXPECT_EQ(sync::record_seq_next(files, identity), 164u);
    EXPECT_EQ(home.read()[identity.slot]["seq"], 227);
    EXPECT_EQ(sync::record_seq_reserved(files, identity), 165u);
}

TEST(DeviceFile, AnUnusableStoredSeqStartsAtOne) {
    for (const nlohmann::json& seq : {nlohmann::json(-4), nlohmann::json(2.5), nlohmann::json("9"), nlohmann::json()}) {
        Home home;
        sync::DeviceFiles files;
        const auto identity = sync::device_file_load(files, home.app(), "/data/a");
        auto doc = home.read();
        // The null case stands for an entry without any seq, so the key is erased and not stored
        // as null.
        if (seq.is_null())
            doc[identity.slot].erase("seq");
        else
            doc[identity.slot]["seq"] = seq;
        home.write(doc.dump());
        EXPECT_EQ(sync::record_seq_next(files, identity), 1u) << seq.dump();
    }
}

TEST(DeviceFile, AFailedReservationHandsOutTheSameSeqOnceTheDiskWorks) {
    Home home;
    sync::DeviceFiles files;
    const auto identity = sync::device_file_load(files, home.app(), "/data/a");
    // A plain file takes the place of the app folder, so writing the device file inside it must
    // fail. Unlike taking away permissions, this also works when the tests run as root.
    std::filesystem::rename(home.app(), home.dir / "moved");
    std::ofstream(home.app()) << "a file where the folder was";
    EXPECT_NE(error_of([&] { sync::record_seq_next(files, identity); }), "<no error>");
    EXPECT_FALSE(sync::record_seq_reserve(files, identity, 10));  // a reservation ahead fails quietly
    EXPECT_EQ(sync::record_seq_reserved(files, identity), std::nullopt);
    std::filesystem::remove(home.app());
    std::filesystem::rename(home.dir / "moved", home.app());
    // The failed attempts used nothing up: the first seq is still 1. A seq given out without its
    // reservation on disk could be given out a second time after a restart.
    EXPECT_EQ(sync::record_seq_next(files, identity), 1u);
    EXPECT_EQ(home.read()[identity.slot]["seq"], 64);
}

TEST(DeviceFile, ADamagedFileIsMovedAsideBeforeTheNextWrite) {
    Home home;
    sync::DeviceFiles files;
    home.write("{\"abc\": {\"id\": \"");  // cut short
    const auto identity = sync::device_file_load(files, home.app(), "/data/a");
    EXPECT_EQ(identity.id.size(), 32u);
    std::ifstream aside(home.file() + ".damaged");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "{\"abc\": {\"id\": \"");
    EXPECT_TRUE(home.read().contains(identity.slot));

    // The second damaged text takes the place of the first in the .damaged file, so that file
    // holds the latest damage only. The identity written above is lost with it, and the new file
    // starts with just the key being set.
    home.write("[1, 2]");  // not an object: damaged as well
    sync::device_file_set(files, home.app(), "firewall", "no");
    EXPECT_EQ(home.read(), nlohmann::json({{"firewall", "no"}}));
    std::ifstream second(home.file() + ".damaged");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "[1, 2]");
}

TEST(DeviceFile, MovingAndSettingKeepTheRestOfTheFile) {
    Home home;
    sync::DeviceFiles files;
    const auto a = sync::device_file_load(files, home.app(), "/data/a");
    const auto b = sync::device_file_load(files, home.app(), "/data/b");
    // The id moves along with its folder: /data/b now answers a's id, /data/a has no entry, and
    // b's earlier id is gone from the file.
    EXPECT_TRUE(sync::device_slot_move(files, home.app(), "/data/a", "/data/b"));  // b's entry replaced
    EXPECT_EQ(sync::device_slot_id(files, home.app(), "/data/b"), a.id);
    EXPECT_EQ(sync::device_slot_id(files, home.app(), "/data/a"), std::nullopt);
    EXPECT_NE(b.id, a.id);

    const auto before = home.read();
    // With no entry under the old path the move answers false and leaves the file as it was,
    // including the entry of /data/b.
    EXPECT_FALSE(sync::device_slot_move(files, home.app(), "/data/none", "/data/c"));
    EXPECT_EQ(home.read(), before);
    sync::device_file_set(files, home.app(), "udp_port", nullptr);  // absent: the rest unchanged
    EXPECT_EQ(home.read(), before);
    sync::device_file_set(files, home.app(), "udp_port", 50000);
    EXPECT_EQ(sync::device_file_get(files, home.app(), "udp_port"), 50000);
    // A key that was never set reads as JSON null, which compares equal to nullptr.
    EXPECT_EQ(sync::device_file_get(files, home.app(), "firewall"), nullptr);
}

TEST(DeviceFile, TheDeviceSecretIsSealedAndReplacedWhenItNoLongerOpens) {
    Home home;
    sync::DeviceFiles files;
    test::VaultFolder v;
    const auto identity = sync::device_file_load(files, home.app(), "/data/a");
    const auto secret = sync::device_secret_get(files, identity, v.vault, "key");
    EXPECT_EQ(sync::device_secret_get(files, identity, v.vault, "key"), secret);
    const std::string stored = home.read()[identity.slot]["key"];
    // The secret's hex digits must not appear in the stored text.
    EXPECT_EQ(stored.find(core::hex(secret)), std::string::npos);
    EXPECT_EQ(sync::device_public_own(files, identity, v.vault), sync::device_public_key(secret));
    // Each name has a secret of its own, so "endpoint" does not repeat the one under "key".
    EXPECT_NE(sync::device_secret_get(files, identity, v.vault, "endpoint"), secret);

    vault::Vault other;
    other.install(test::random_key());
    // The other vault has a different key and cannot open what the first one sealed. This has to
    // come after the checks above, since from here on the first secret is replaced.
    EXPECT_NE(sync::device_secret_get(files, identity, other, "key"), secret);  // does not open: a new one
    vault::Vault locked;
    // A locked vault is told apart from a wrong key: it throws, where treating it as a secret that
    // does not open would cost the device its secret each time the vault was locked.
    EXPECT_EQ(error_of([&] { sync::device_secret_get(files, identity, locked, "key"); }), "vault is locked");
}

TEST(DeviceFile, TheDefaultNameReadsComputernameThenHostnameThenTheSystemsName) {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends the string when
    // the name is cut short.
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    const std::string system = buf[0] ? buf : "Unnamed device";
    const struct {
        std::optional<std::string> computername, hostname;
        std::string name;
    } cases[] = {
        {"Desk", "box", "Desk"},
        {std::nullopt, "box ", "box "},  // unchanged, untrimmed
        {std::nullopt, std::nullopt, system},
        {"  ", "box", "Unnamed device"},  // set but blank: HOSTNAME is not read
        {std::nullopt, "\t", "Unnamed device"},
        {"\xff", "box", "box"},  // not valid text counts as not set
    };
    // Both variables are set or unset for every row, so a COMPUTERNAME or HOSTNAME from the
    // machine running the tests cannot decide the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.computername.value_or("(unset)") + " / " + c.hostname.value_or("(unset)"));
        test::ScopedEnvVar computername("COMPUTERNAME", c.computername);
        test::ScopedEnvVar hostname("HOSTNAME", c.hostname);
        EXPECT_EQ(sync::device_default_name(), c.name);
    }
}
