// Change notes through a sync folder: device A numbers and posts 10,000 changed cards (about
// 20 MB) as its note and a generation of parts, device B reads and applies them. Against, in
// the same run:
// - post: loading the same changed bodies from the library, then sealing the same part payloads
//   and writing each atomically into a folder (goal <= 3);
// - apply: inserting the same card rows (every column, with their search index) and ledger
//   rows into SQLCipher in one transaction (goal <= 2); and beside it, for what that floor leaves
//   out, the same rows with the same 10,000 card documents sealed, each written beside its place,
//   flushed together and moved into place, as the apply must.
// Medians of three fresh runs; every folder it makes is removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "core/atomic_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/ledger_table.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/notes/note_reader.hpp"
#include "sync/notes/note_writer.hpp"
#include "sync/notes/sync_reads.hpp"
#include "sync/notes_device_fixture.hpp"
#include "sync/records/sync_record.hpp"
#include "vault/crypto.hpp"

using Clock = std::chrono::steady_clock;
using namespace ovik;

namespace {

const int kCards = std::getenv("OVIK_BENCH_CARDS") ? std::atoi(std::getenv("OVIK_BENCH_CARDS")) : 10'000;
constexpr std::int64_t kNow = test::kNotesNow;

// The card columns the apply writes, read back from where it wrote them.
constexpr const char* kCardColumnList =
    "id, folder_id, name, char_name, creator, spec_source, favorite, blob_path, image, tags, notes, description, "
    "personality, scenario, search_text, features, ovik_id, ovik_version_id, ovik_version_num, ovik_indexed, extras, "
    "created_at, updated_at";
constexpr int kCardColumns = 23;
const std::string kCardInsert = std::string("INSERT INTO cards (") + kCardColumnList +
                                ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23)";

// Each value as it is stored (text, integer or NULL), so the floor binds what the apply bound.
using CardValue = std::variant<std::nullptr_t, std::int64_t, std::string>;
using CardRow = std::vector<CardValue>;

std::vector<CardRow> card_rows_read(db::Db& db) {
    std::vector<CardRow> rows;
    auto conn = db.lock();
    for (auto st = conn->prepare(std::string("SELECT ") + kCardColumnList + " FROM cards"); st.step();) {
        CardRow row;
        for (int c = 0; c < kCardColumns; ++c) {
            if (st.is_null(c)) row.emplace_back(nullptr);
            else if (st.column_type(c) == SQLITE_INTEGER) row.emplace_back(st.get_int64(c));
            else row.emplace_back(st.get_text(c));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Cards saved through the card road, as the person's edits leave them (about 2 KB each).
void fill(test::NotesDevice& a) {
    for (int i = 0; i < kCards; ++i)
        a.save_card("card-" + std::to_string(i), "Card " + std::to_string(i) + " " + std::string(1900, static_cast<char>('a' + i % 26)));
}

struct Figures {
    double post = 0, post_floor = 0, apply = 0, apply_floor = 0, docs_floor = 0;
    std::size_t bytes = 0;
};

Figures one_run() {
    Figures f;
    test::SharedLibrary lib;
    test::NotesDevice a(test::kDevA, lib.library, lib.secret, lib.folder.path());
    test::NotesDevice b(test::kDevB, lib.library, lib.secret, lib.folder.path());
    auto write = [&] { sync::sync_note_write({a.vault, a.db, a.keys, a.files, a.me, "A", "folder", a.box, kNow, false, 0}); };
    write();  // starts the change rows
    sync::Seen heard;
    heard.seq = 1;
    heard.note.device = test::kDevB;
    heard.note.at = kNow;
    sync::sync_state_set(a.db, "note:" + test::kDevB, sync::seen_text(heard));
    fill(a);
    a.scan();

    auto t = Clock::now();
    write();
    f.post = ms_since(t);

    // The floor of posting: the same payloads sealed and written atomically.
    std::vector<std::string> payloads;
    for (const auto& r : a.box.list(a.content_box())) {
        const auto plain = sync::sync_record_open(a.keys, r, "changes", a.me.id, 0);
        payloads.emplace_back(plain.begin(), plain.end());
        f.bytes += plain.size();
    }
    const std::string floor_dir = a.dir / "floor";
    std::filesystem::create_directories(floor_dir);
    const auto changed = sync::ledger_rows_load(a.db);
    t = Clock::now();
    // Like against like: the writer too must read every changed body out of the library.
    std::size_t loaded = 0;
    for (const auto& e : changed)
        if (!e.deleted && sync::sync_item_load_body(a.db, a.vault, e.kind, e.id)) ++loaded;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const auto record = sync::sync_record_seal(a.keys, a.me.id, 1000 + i, 0, "changes", core::as_bytes(payloads[i]));
        const auto frame = sync::record_frame(record, true);
        core::write_atomic(floor_dir + "/" + std::to_string(i) + ".rec", std::span<const std::uint8_t>(frame));
    }
    f.post_floor = ms_since(t);
    if (loaded < static_cast<std::size_t>(kCards)) std::fprintf(stderr, "the floor loaded %zu bodies of %d\n", loaded, kCards);

    sync::NotesCtx ctx{b.ctx, b.keys, nullptr, nullptr, nullptr};
    sync::TransportList list{{"folder", std::shared_ptr<sync::SyncTransport>(&b.box, [](sync::SyncTransport*) {})}};
    t = Clock::now();
    const auto read = sync::sync_notes_read(ctx, list);
    f.apply = ms_since(t);
    if (read.taken != static_cast<std::uint64_t>(kCards))
        std::fprintf(stderr, "B took %llu of %d cards (%zu errors: %s; %zu texts: %s)\n", static_cast<unsigned long long>(read.taken), kCards,
                     read.errors.size(), read.errors.empty() ? "" : read.errors[0].second.c_str(), read.texts.size(),
                     read.texts.empty() ? "" : read.texts[0].c_str());

    // The floor of applying: the same card rows (every column the apply fills, so the search
    // index gets the same text) and the same ledger rows, in one transaction.
    test::CardLibrary floor;
    std::vector<sync::LedgerWrite> writes;
    for (auto& e : sync::ledger_rows_load(a.db)) writes.push_back(sync::ledger_write_of(std::move(e)));
    const auto rows = card_rows_read(b.db);
    t = Clock::now();
    {
        auto conn = floor.db.lock();
        db::Transaction tx(*conn);
        auto st = conn->cached(kCardInsert);
        for (const auto& r : rows) {
            for (int c = 0; c < kCardColumns; ++c) std::visit([&](const auto& v) { st->bind(c + 1, v); }, r[c]);
            st->run();
            st->reset();
        }
        tx.commit();
    }
    sync::sync_apply_commit(floor.db, writes);
    f.apply_floor = ms_since(t);
    if (floor.count("SELECT count(*) FROM cards") != static_cast<std::int64_t>(rows.size()) || rows.size() < static_cast<std::size_t>(kCards))
        std::fprintf(stderr, "the floor inserted %zu card rows of %d\n", rows.size(), kCards);

    // The documents the rows floor leaves out: B's card documents as it holds them, each sealed
    // again, written beside its place, all made durable at once, then moved into place.
    constexpr int kBlobPath = 7;
    std::vector<core::Bytes> docs;
    for (const auto& r : rows) {
        std::ifstream in(std::get<std::string>(r[kBlobPath]), std::ios::binary);
        const std::string sealed{std::istreambuf_iterator<char>(in), {}};
        docs.push_back(vault::open_with_vault_key(b.vault, core::as_bytes(sealed)));
    }
    const std::string docs_dir = b.dir / "docs-floor";
    std::filesystem::create_directories(docs_dir);
    t = Clock::now();
    std::vector<std::pair<std::string, std::string>> placed;  // (temporary, place)
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const std::string place = docs_dir + "/" + std::to_string(i) + ".blob";
        placed.emplace_back(core::write_atomic_staged(place, vault::seal_with_vault_key(b.vault, docs[i]), 0600), place);
    }
    core::sync_file_system(docs_dir);
    for (const auto& [temp, place] : placed) core::write_atomic_place(temp, place);
    core::fsync_folder(docs_dir);
    f.docs_floor = ms_since(t);
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::vector<double> post, post_floor, apply, apply_floor, docs_floor;
    std::size_t bytes = 0;
    for (int run = 0; run < 3; ++run) {
        const Figures f = one_run();
        post.push_back(f.post);
        post_floor.push_back(f.post_floor);
        apply.push_back(f.apply);
        apply_floor.push_back(f.apply_floor);
        docs_floor.push_back(f.apply_floor + f.docs_floor);
        bytes = f.bytes;
    }
    const double p = median(post), pf = median(post_floor), a = median(apply), af = median(apply_floor),
                 adf = median(docs_floor);
    std::printf("sync notes %d cards (%.1f MB of parts): post %.0f ms, seal + atomic write %.0f ms, ratio: %.2f (goal <= 3)\n",
                kCards, static_cast<double>(bytes) / 1e6, p, pf, p / pf);
    std::printf("sync notes %d cards: apply %.0f ms, rows in one transaction %.0f ms, ratio: %.2f (goal <= 2)\n", kCards, a,
                af, a / af);
    std::printf("sync notes %d cards: apply %.0f ms, rows and their documents sealed, written, flushed and moved into place %.0f ms, "
                "ratio: %.2f\n",
                kCards, a, adf, a / adf);
    return 0;
}
