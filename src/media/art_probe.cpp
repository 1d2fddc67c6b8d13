/*
 * Reduces card pictures to two small RGBA grids, looks for the autocover marker in stored PNG
 * files, and keeps the page's verdicts in a table. card_art_probe starts several probe_job
 * coroutines that draw indexes from one shared counter and store each Probe in the slot of its id,
 * so results keep the order of the ids whichever worker finishes first. A probe gets its grids
 * through art_probe_grids and its cover flag through RangeReader, which decrypts just the ranges
 * asked for. The art_reads functions stand apart and create their table on demand.
 */
#include "media/art_probe.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/deferred.hpp>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/parallel_wait.hpp"
#include "db/connection.hpp"
#include "media/byte_order.hpp"
#include "media/decode.hpp"
#include "media/image_sniff.hpp"
#include "media/resample.hpp"
#include "media/thumbnail.hpp"

namespace ovik::media {

namespace {

// A tEXt body is a keyword, a zero byte and the text, so all 16 bytes are compared as one block,
// the zero included.
constexpr std::uint8_t kMarker[16] = {'o', 'v', 'i', 'k', '_', 'a', 'u', 't', 'o', 'c', 'o', 'v', 'e', 'r', 0, '1'};
// The 5 bytes "OVIK1", one byte that must be 1, and the 12-byte nonce; the ciphertext starts right
// after them.
constexpr std::size_t kSealHeader = 18;

// The caller must keep left + side within the width and top + side within the height: rows are
// copied without a bounds check.
Rgba crop(const Rgba& src, std::uint32_t left, std::uint32_t top, std::uint32_t side) {
    Rgba out;
    out.width = out.height = side;
    out.pixels.resize(static_cast<std::size_t>(side) * side * 4);
    for (std::uint32_t y = 0; y < side; ++y)
        std::memcpy(&out.pixels[static_cast<std::size_t>(y) * side * 4],
                    &src.pixels[(static_cast<std::size_t>(top + y) * src.width + left) * 4], static_cast<std::size_t>(side) * 4);
    return out;
}

// Reads plaintext ranges of one file, plain or sealed, without opening the whole file.
class RangeReader {
public:
    // Each early return leaves ok_ false, even with the file already open; the destructor closes
    // it in that case too. A file shorter than 18 bytes, or one whose header does not match, is
    // taken as plain.
    RangeReader(const vault::Vault& vault, const std::string& path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) return;
        if (std::fseek(file_, 0, SEEK_END) != 0) return;
        const long length = std::ftell(file_);
        if (length < 0) return;
        std::uint8_t head[kSealHeader];
        std::rewind(file_);
        const std::size_t got = std::fread(head, 1, kSealHeader, file_);
        const bool sealed = got == kSealHeader && std::memcmp(head, "OVIK1", 5) == 0 && head[5] == 1;
        if (!sealed) {
            plain_size_ = static_cast<std::uint64_t>(length);
            ok_ = true;
            return;
        }
        // Without the key a sealed file fails here, instead of its ciphertext being handed out as
        // plain bytes.
        if (static_cast<std::uint64_t>(length) <= 33 || !vault.holds_key()) return;
        try {
            key_ = vault.key();
        } catch (const std::exception&) {
            return;
        }
        std::memcpy(nonce_, head + 6, 12);
        sealed_ = true;
        plain_size_ = static_cast<std::uint64_t>(length) - core::kSealOverhead;
        ok_ = true;
    }
    ~RangeReader() {
        if (file_) std::fclose(file_);
        // key_ is this object's own copy of the vault key, so it is wiped with the object. Copying
        // is deleted below, which also keeps the file from being closed twice.
        core::wipe(key_);
    }
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    bool ok() const { return ok_; }
    std::uint64_t size() const { return plain_size_; }

    // `n` plaintext bytes at `offset`, or false.
    bool read(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        // plain_size_ leaves out the sealing overhead, so a range running past the plaintext is
        // refused. After a later failure `out` may already hold part of the range or ciphertext.
        if (offset + n > plain_size_) return false;
        const std::uint64_t at = offset + (sealed_ ? kSealHeader : 0);
        if (std::fseek(file_, static_cast<long>(at), SEEK_SET) != 0 || std::fread(out, 1, n, file_) != n) return false;
        return !sealed_ || decrypt(offset, out, n);
    }

private:
    // The sealed format's counter mode: plaintext block k is XORed with AES-256(nonce || k + 2).
    bool decrypt(std::uint64_t offset, std::uint8_t* data, std::size_t n) {
        // The key stream can only start on a 16-byte block. Offset 40 gives block 2, counter 4 and
        // skip 8: the stream starts at plaintext byte 32, and 8 filler bytes in front line the
        // data up with it.
        const std::uint64_t block = offset / 16;
        std::uint8_t iv[16];
        std::memcpy(iv, nonce_, 12);
        const std::uint32_t counter = static_cast<std::uint32_t>(block + 2);
        iv[12] = static_cast<std::uint8_t>(counter >> 24);
        iv[13] = static_cast<std::uint8_t>(counter >> 16);
        iv[14] = static_cast<std::uint8_t>(counter >> 8);
        iv[15] = static_cast<std::uint8_t>(counter);
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_.data(), iv) != 1) return false;
        const std::size_t skip = offset % 16;
        std::vector<std::uint8_t> buf(skip + n, 0);
        std::memcpy(buf.data() + skip, data, n);
        int len = 0;
        // Counter mode XORs the same key stream in both directions, so the encrypt call decrypts
        // here.
        if (EVP_EncryptUpdate(ctx.get(), buf.data(), &len, buf.data(), static_cast<int>(buf.size())) != 1) return false;
        std::memcpy(data, buf.data() + skip, n);
        return true;
    }

    std::FILE* file_ = nullptr;
    bool ok_ = false;
    bool sealed_ = false;
    std::uint64_t plain_size_ = 0;
    core::Key key_{};
    std::uint8_t nonce_[12] = {};
};

// The grids and the cover flag have separate try blocks, so a picture that yields no grids can
// still be reported as a cover, and one bad card does not end the worker's loop.
Probe art_probe_card(ImagesDir& images, const vault::Vault& vault, const std::string& id) {
    Probe p{id, {}, {}, false};
    try {
        if (auto pic = image_thumb_make(vault, images, id, true, false)) {
            if (auto grids = art_probe_grids(pic->bytes)) {
                p.px = core::base64_encode(grids->first);
                p.pal = core::base64_encode(grids->second);
            }
        }
    } catch (const std::exception&) {
        // No preview grids: the probe answers without them.
    }
    try {
        p.cover = art_autocover_marked(vault, image_variant_path(image_key_dir(images, id), id, kPictureExt));
    } catch (const std::exception&) {
        p.cover = false;
    }
    return p;
}

core::Task<void> probe_job(std::shared_ptr<std::atomic<std::size_t>> next, std::shared_ptr<std::vector<Probe>> slots,
                           std::shared_ptr<std::mutex> lock, std::shared_ptr<const std::vector<std::string>> ids,
                           ImagesDir* images, const vault::Vault* vault) {
    for (;;) {
        // Each index goes to exactly one worker. With 3 workers and 5 ids, 0 to 4 are probed and
        // the draws of 5, 6 and 7 end the workers.
        const std::size_t i = next->fetch_add(1);
        if (i >= ids->size()) break;
        Probe p = art_probe_card(*images, *vault, (*ids)[i]);
        // Locked only for the store; the slow probing above runs in parallel.
        std::lock_guard guard(*lock);
        (*slots)[i] = std::move(p);
    }
    co_return;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Probe& p) {
    j = nlohmann::ordered_json::object();
    j["id"] = p.id;
    j["px"] = p.px;
    j["pal"] = p.pal;
    j["cover"] = p.cover;
}

void to_json(nlohmann::ordered_json& j, const ArtReadRow& r) {
    j = nlohmann::ordered_json::object();
    j["id"] = r.id;
    j["at"] = r.at;
    j["read"] = r.read;
}

std::optional<std::pair<Bytes, Bytes>> art_probe_grids(ByteView bytes) {
    Rgba img;
    try {
        img = decode_still(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (img.width == 0 || img.height == 0) return std::nullopt;
    // A 300 x 200 picture gives m = 200, left 50 and top 0. The px grid comes from that square,
    // the pal grid from the uncropped picture.
    const std::uint32_t m = std::min(img.width, img.height);
    const Rgba square = crop(img, (img.width - m) / 2, (img.height - m) / 2, m);
    Rgba px = resize(square, 9, 8, Filter::Triangle);
    Rgba pal = resize(img, 24, 24, Filter::Triangle);
    return std::pair{std::move(px.pixels), std::move(pal.pixels)};
}

bool art_autocover_marked(const vault::Vault& vault, const std::string& path) {
    RangeReader r(vault, path);
    if (!r.ok()) return false;
    const std::uint64_t size = r.size();
    std::uint8_t sig[8];
    if (size < 8 || !r.read(0, sig, 8) || std::memcmp(sig, kPngSignature, 8) != 0 || size <= 19) return false;
    // The first chunk follows the 8-byte signature. u stays at the start of a chunk: 4 bytes of
    // length, 4 of type, the body, 4 of CRC.
    std::uint64_t u = 8;
    while (u + 8 <= size) {
        std::uint8_t head[8];
        if (!r.read(u, head, 8)) return false;
        const std::uint32_t n = be32(head);
        if (std::memcmp(head + 4, "IEND", 4) == 0) return false;
        // The length must match exactly, which also keeps the body within the fixed buffer. A
        // chunk with other text is stepped over and the walk goes on.
        if (std::memcmp(head + 4, "tEXt", 4) == 0 && n == 16) {
            std::uint8_t body[16];
            if (r.read(u + 8, body, 16) && std::memcmp(body, kMarker, 16) == 0) return true;
        }
        // An IHDR with n = 13 at 8 leads to 33. The sum is 64-bit, so a huge declared length
        // cannot wrap back; it ends the walk below, as does a tail too short for another 12-byte
        // chunk.
        const std::uint64_t next = u + n + 12;
        if (size < next + 12) return false;
        u = next;
    }
    return false;
}

// An unknown count gives 2, one or two processors give 1, 6 give 4, and 10 or more give 8. The
// result never exceeds the number of ids, except that no ids still give 1.
unsigned art_probe_workers(unsigned processors, std::size_t ids) {
    const unsigned limit = processors == 0 ? 2 : processors <= 2 ? 1 : std::min(processors - 2, 8u);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(limit, ids)));
}

// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, images, vault outlive the runtime's tasks
core::Task<std::vector<Probe>> card_art_probe(core::Runtime& rt, ImagesDir& images, vault::Vault& vault,
                                              std::vector<std::string> ids) {
// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
    (void)images_dir(images);
    // Placed after the directory check, so an unset directory is an error even for an empty list.
    if (ids.empty()) co_return std::vector<Probe>{};
    auto shared_ids = std::make_shared<const std::vector<std::string>>(std::move(ids));
    // Sized up front, so workers assign by index and the vector never reallocates. The coroutines
    // share ownership of this state, but hold plain pointers to images and vault.
    auto slots = std::make_shared<std::vector<Probe>>(shared_ids->size());
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    auto lock = std::make_shared<std::mutex>();
    const unsigned workers = art_probe_workers(std::thread::hardware_concurrency(), shared_ids->size());
    using Op = decltype(boost::asio::co_spawn(rt.blocking_executor(), std::declval<core::Task<void>>(),
                                              boost::asio::deferred));
    std::vector<Op> ops;
    for (unsigned i = 0; i < workers; ++i) {
        auto job = probe_job(next, slots, lock, shared_ids, &images, &vault);
        // Deferred operations do not start here; they are launched when the combined wait is
        // awaited.
        ops.push_back(boost::asio::co_spawn(rt.blocking_executor(), core::handed_back(std::move(job)), boost::asio::deferred));
    }
    auto all = core::parallel_wait(std::move(ops));
    co_await std::move(all);
    // Taking the workers' mutex makes their stored slots visible here before the vector is moved
    // out.
    std::lock_guard guard(*lock);
    co_return std::move(*slots);
}

// id stays empty and cover false. Bytes that decode as base64 but not as a picture give empty
// grids, not an error.
Probe art_probe_bytes(std::string bytes_b64) {
    const auto bytes = core::base64_decode_checked(bytes_b64);
    Probe p;
    if (auto grids = art_probe_grids(bytes)) {
        p.px = core::base64_encode(grids->first);
        p.pal = core::base64_encode(grids->second);
    }
    return p;
}

namespace {

// Load and save both call this first, so either may be the first to touch the table.
void art_reads_ensure(db::Connection& conn) {
    conn.exec("CREATE TABLE IF NOT EXISTS main.art_reads (card_id TEXT PRIMARY KEY, at INTEGER NOT NULL, read TEXT NOT "
              "NULL) WITHOUT ROWID;");
}

}  // namespace

std::vector<ArtReadRow> art_reads_load(db::Db& db) {
    auto conn = db.lock();
    art_reads_ensure(*conn);
    // No ORDER BY, so callers must not rely on the order of the rows.
    auto stmt = conn->prepare("SELECT card_id, at, read FROM main.art_reads");
    std::vector<ArtReadRow> rows;
    while (stmt.step()) rows.push_back({stmt.get_text(0), stmt.get_int64(1), stmt.get_text(2)});
    return rows;
}

void art_reads_save(db::Db& db, std::vector<ArtReadRow> rows, bool prune) {
    auto conn = db.lock();
    art_reads_ensure(*conn);
    db::Transaction tx(*conn);
    // card_id is the primary key, so a repeated id overwrites the earlier row and the last one in
    // `rows` wins.
    auto stmt = conn->prepare("INSERT OR REPLACE INTO main.art_reads (card_id, at, read) VALUES (?1, ?2, ?3)");
    for (const auto& r : rows) {
        stmt.bind_all(r.id, r.at, r.read).run();
        stmt.reset();
    }
    // Runs after the inserts, so a row just written for a card that is gone is dropped too.
    if (prune) conn->exec("DELETE FROM main.art_reads WHERE card_id NOT IN (SELECT id FROM main.cards)");
    tx.commit();
}

}  // namespace ovik::media
