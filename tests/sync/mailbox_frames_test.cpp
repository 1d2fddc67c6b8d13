// Records in a sync folder as a device written from the record layout alone would make and read
// them: this file frames and seals its own records byte by byte (OpenSSL's AES-256-GCM, none of
// the program's record code) and reads the program's records back the same way. A mailbox frame
// leaves the group out; an older frame that names its group still reads, one that names another
// group does not.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/hex.hpp"
#include "fakes/record_head.hpp"
#include "group_devices_fixture.hpp"
#include "notes_device_fixture.hpp"
#include "sync/control/join_requests.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/notes/note_writer.hpp"

using namespace ovik;

namespace {

struct OwnHead {
    std::string device;
    std::uint64_t seq = 0;
    std::uint64_t prev = 0;
    std::string kind;
};

void own_text(std::string& out, std::string_view text) {
    out.push_back(static_cast<char>(text.size()));
    out.append(text);
}

void own_u64(std::string& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The frame's head and the additional data lay the fields out alike after their own prefix:
// the group (a zero length when empty), device, seq, prev and kind.
std::string own_fields(std::string out, std::string_view group, const OwnHead& h) {
    own_text(out, group);
    own_text(out, h.device);
    own_u64(out, h.seq);
    own_u64(out, h.prev);
    own_text(out, h.kind);
    return out;
}

std::string own_aad(std::string_view group, const OwnHead& h) { return own_fields("qel-sync/v1/ad", group, h); }

std::string own_frame(std::string_view group, const OwnHead& h, std::string_view body) {
    return own_fields("RSR1", group, h).append(body);
}

const unsigned char* own_bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// "RSY1", 12 random nonce bytes, AES-256-GCM of layout byte 0 and the payload, the 16-byte tag.
std::string own_seal(const core::Key& key, std::string_view group, const OwnHead& h, std::string_view payload) {
    const std::string aad = own_aad(group, h);
    const std::string plain = std::string(1, '\0') + std::string(payload);
    std::string body = "RSY1" + std::string(12, '\0');
    EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(body.data() + 4), 12), 1);
    std::string sealed(plain.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), own_bytes(body) + 4), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, own_bytes(aad), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out, &len, own_bytes(plain), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return body + sealed;
}

std::optional<std::string> own_inflate(std::string_view packed) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    z.next_in = const_cast<Bytef*>(own_bytes(packed));
    z.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

struct OwnOpened {
    int layout = -1;
    std::string payload;
};

// The layout byte and the payload (layout 1 inflated), or nothing when the body does not open.
std::optional<OwnOpened> own_open(const core::Key& key, std::string_view group, const OwnHead& h, std::string_view body) {
    if (body.size() < 32 || body.substr(0, 4) != "RSY1") return std::nullopt;
    const std::string aad = own_aad(group, h);
    const std::string_view sealed = body.substr(16, body.size() - 32);
    std::string tag(body.substr(body.size() - 16));
    std::string plain(sealed.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), own_bytes(body) + 4) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, own_bytes(aad), static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx, out, &len, own_bytes(sealed), static_cast<int>(sealed.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || plain.empty()) return std::nullopt;
    OwnOpened opened{static_cast<unsigned char>(plain[0]), plain.substr(1)};
    if (opened.layout == 1) {
        auto inflated = own_inflate(opened.payload);
        if (!inflated) return std::nullopt;
        opened.payload = std::move(*inflated);
    } else if (opened.layout != 0) {
        return std::nullopt;
    }
    return opened;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void file_put(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A record file as this file reads it: the head, the group it names (asserted to be none), and
// the payload opened under `key` with the box's group put back.
struct OwnFile {
    OwnHead head;
    OwnOpened opened;
};
OwnFile own_file_read(const std::filesystem::path& path, const core::Key& key, const std::string& box_group) {
    const std::string frame = file_bytes(path);
    const auto head = fakes::record_head(frame);
    if (!head) {
        ADD_FAILURE() << path << " is not a record frame";
        return {};
    }
    EXPECT_EQ(static_cast<unsigned char>(frame[4]), 0u) << path << ": a mailbox frame carries no group";
    EXPECT_EQ(head->group, "");
    OwnFile out{{head->device, head->seq, head->prev, head->kind}, {}};
    const auto opened = own_open(key, box_group, out.head, std::string_view(frame).substr(head->body_at));
    if (!opened) ADD_FAILURE() << path << " does not open";
    else out.opened = *opened;
    return out;
}

std::vector<std::filesystem::path> record_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".rec") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Device a's note and parts, read and sealed again here (same heads, new nonces, layout 0, no
// group), still carry a's card to b.
TEST(MailboxFrames, NotesAndPartsFramedHereCarryACardAndTheProgramsOwnOpenHere) {
    test::SharedLibrary lib;
    test::NotesDevice a{test::kDevA, lib.library, lib.secret, lib.folder.path()};
    test::NotesDevice b{test::kDevB, lib.library, lib.secret, lib.folder.path()};
    auto a_writes = [&] { sync::sync_note_write({a.vault, a.db, a.keys, a.files, a.me, "Laptop", "folder", a.box, test::kNotesNow, false, 0}); };
    a_writes();
    sync::Seen heard;
    heard.seq = 1;
    heard.note.device = test::kDevB;
    heard.note.at = test::kNotesNow;
    sync::sync_state_set(a.db, "note:" + test::kDevB, sync::seen_text(heard));
    a.save_card("c1", "Ann");
    a.scan();
    a_writes();

    std::map<std::string, int> kinds;
    for (const std::string& box : {a.group_box(), a.content_box()}) {
        for (const auto& path : record_files(a.box.dir() / box)) {
            SCOPED_TRACE(path.filename().string());
            const OwnFile read = own_file_read(path, a.keys.seal, a.keys.group);
            EXPECT_EQ(read.head.device, test::kDevA);
            ++kinds[read.head.kind];
            if (read.head.kind == "note") {
                EXPECT_EQ(read.opened.layout, 0) << "a note is never compressed";
                EXPECT_FALSE(nlohmann::json::parse(read.opened.payload, nullptr, false).is_discarded());
            }
            file_put(path, own_frame("", read.head, own_seal(a.keys.seal, a.keys.group, read.head, read.opened.payload)));
        }
    }
    EXPECT_GE(kinds["note"], 1);
    EXPECT_GE(kinds["changes"], 1);

    const sync::NotesCtx ctx{b.ctx, b.keys, [](std::string_view, std::string_view) { return false; }, nullptr, nullptr};
    const sync::TransportList list{{"folder", std::shared_ptr<sync::SyncTransport>(&b.box, [](sync::SyncTransport*) {})}};
    const auto read = sync::sync_notes_read(ctx, list);
    EXPECT_TRUE(read.errors.empty());
    EXPECT_EQ(read.stored, 1u);
    EXPECT_EQ(read.taken, 1u);
    ASSERT_TRUE(b.body("card", "c1"));
    EXPECT_EQ((*b.body("card", "c1"))["data"]["name"], "Ann");
}

// A join request framed here is listed by the member as the poll lists it when the frame has
// no group or names its own, and passed over when it names another; the program's own request
// opens here.
TEST(MailboxFrames, JoinRequestsFramedHereAndByTheProgram) {
    const std::string other_group(64, 'f');
    struct Case {
        const char* what;
        bool names_group;
        bool other;
        bool listed;
    } cases[] = {
        {"a frame without its group", false, false, true},
        {"a frame naming its group, as earlier versions wrote", true, false, true},
        {"a frame naming another group", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::GroupDevices g(1);
        test::MailDevice& m = g[0];
        const sync::JoinKeys join = sync::derive_join_key(m.vault);
        const std::string sealed_group = c.other ? other_group : join.group;
        core::Key public_key{};
        core::random_bytes(public_key);
        const OwnHead head{std::string(32, 'e'), 7, 0, "join"};
        const nlohmann::json body = {{"device", head.device}, {"rid", "r1"}, {"public", core::hex(public_key)},
                                     {"name", "Phone"}, {"at", m.now_ms()}, {"pair", nullptr}};
        file_put(m.box.dir() / sync::join_folder_box(m.vault) / (head.device + "-7.rec"),
                 own_frame(c.names_group ? sealed_group : "", head, own_seal(join.seal, sealed_group, head, body.dump())));
        sync::PairTables tables;
        std::vector<std::string> listed;
        for (const auto& r : sync::join_requests_read(m.ctx, tables, m.box)) listed.push_back(r.device);
        EXPECT_EQ(listed, c.listed ? std::vector<std::string>{head.device} : std::vector<std::string>{});
    }

    test::GroupDevices g(1);
    test::MailDevice j{g.library, g.shared.path()};
    sync::join_request_post(j.ctx, j.box, "Phone", std::nullopt);
    const auto files = record_files(j.box.dir() / sync::join_folder_box(j.vault));
    ASSERT_EQ(files.size(), 1u);
    const OwnFile read = own_file_read(files[0], sync::derive_join_key(j.vault).seal, sync::derive_join_key(j.vault).group);
    EXPECT_EQ(read.head.kind, "join");
    EXPECT_EQ(read.head.device, j.me.id);
    const auto request = nlohmann::json::parse(read.opened.payload, nullptr, false);
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request.value("device", ""), j.me.id);
    EXPECT_EQ(request.value("name", ""), "Phone");
}
