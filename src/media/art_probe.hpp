#pragma once
// The reading half of the page's placeholder scan: each card's picture reduced to two small
// RGBA grids, the test for the autocover marker of generated covers, and the page's verdict
// cache (`art_reads`), stored without being looked into.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "db/db.hpp"
#include "ipc/record_decode.hpp"
#include "media/image_store.hpp"
#include "media/image_sniff.hpp"
#include "media/images_dir.hpp"
#include "vault/vault.hpp"

namespace ovik::media {

struct Probe {
    std::string id;
    std::string px;   // base64 of 9 x 8 RGBA; empty when the picture is missing or undecodable
    std::string pal;  // base64 of 24 x 24 RGBA
    bool cover = false;
};
void to_json(nlohmann::ordered_json& j, const Probe& p);

struct ArtReadRow {
    std::string id;
    std::int64_t at = 0;
    std::string read;
};
void to_json(nlohmann::ordered_json& j, const ArtReadRow& r);

// (px, pal) of a picture: the centred square to 9 x 8 and the whole picture to 24 x 24, both
// with the triangle filter. Nothing when it does not decode.
std::optional<std::pair<Bytes, Bytes>> art_probe_grids(ByteView bytes);

// Whether the file at `path` (plain or sealed) is a PNG carrying the autocover tEXt chunk. Reads
// only chunk headers and the one chunk body it needs; of a sealed file it decrypts only those
// ranges. Any read error, or a locked vault, means not marked.
bool art_autocover_marked(const vault::Vault& vault, const std::string& path);

// How many workers probe `ids` on a machine offering `processors` (0: unknown).
unsigned art_probe_workers(unsigned processors, std::size_t ids);

// One Probe per id, in order, on the runtime's blocking pool. "images directory is not set".
core::Task<std::vector<Probe>> card_art_probe(core::Runtime& rt, ImagesDir& images, vault::Vault& vault,
                                              std::vector<std::string> ids);
// The page's own placeholder through the same reduction; the base64 decoder's text on bad input.
Probe art_probe_bytes(std::string bytes_b64);

std::vector<ArtReadRow> art_reads_load(db::Db& db);
// In one transaction; `prune` drops the rows of cards that are gone.
void art_reads_save(db::Db& db, std::vector<ArtReadRow> rows, bool prune);

}  // namespace ovik::media

namespace ovik::ipc {

template <>
struct Record<media::ArtReadRow> {
    using R = media::ArtReadRow;
    static constexpr std::string_view name = "ArtReadRow";
    static constexpr auto fields = std::tuple{
        field::required("id", &R::id),
        field::required("at", &R::at),
        field::required("read", &R::read),
    };
};

}  // namespace ovik::ipc
