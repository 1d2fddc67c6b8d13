// Appending one message to a 20 MB chat with a delta save while sync is on for the library (the
// ledger's save recorder installed, a device id, a group key: the save is recorded in the
// ledger as it finishes) against the same save on a like library with sync off, in turns in one
// process, beside the floor of the recording: SHA-256 of the chat's text. Prints
// "delta save on a 20MB chat, sync on: X ms, sync off: Y ms, ratio: Z (goal <= 1.3); sha256 of
// the chat: W ms, the recording costs R x that".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/heap_bounds.hpp"
#include "core/sha256.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_save.hpp"
#include "support/bench_support.hpp"
#include "support/temp_folder.hpp"
#include "sync/devices/device_file.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/save_recorder.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kChatBytes = 20u << 20;
constexpr const char* kHead = R"({"id":"chat","card_id":"card","title":"Bench"})";

// One reply of about 1 KiB, the size of an ordinary chat turn.
std::string message(std::size_t i) {
    return Json{{"role", i % 2 ? "assistant" : "user"},
                {"content", "turn " + std::to_string(i) + " " + std::string(1000, 'x')},
                {"at", 1700000000000 + i}}
        .dump();
}

// A vault library with one card and one stored chat of about kChatBytes, with the program's save
// recorder on its database; with `sync`, a device id and a group key (sync on), else neither.
struct Library : ovik::test::CardShelf {
    ovik::test::TempFolder app_data;
    ovik::sync::VaultSyncLocks locks;
    ovik::sync::DeviceFiles files;
    std::string base;
    std::string text;  // the stored text, kept for the floor
    std::size_t count = 0;

    explicit Library(bool sync) {
        db.set_save_hook(std::make_shared<ovik::sync::LedgerRecorder>(
            locks, files, root, [this] { return std::filesystem::path(app_data.path()); }));
        if (sync) {
            std::ofstream(app_data / "sync-device.json")
                << Json{{ovik::sync::device_slot(root.get()), {{"id", "0123456789abcdef0123456789abcdef"}, {"seq", 0}}}}
                       .dump(2);
            ovik::storage::settings_write(db, v.vault, "sync_epoch", std::string(64, 'a'));
        }
        save(ovik::test::card("card", "Card"));
        text = std::string(kHead, std::strlen(kHead) - 1) + R"(,"messages":[)";
        while (text.size() < kChatBytes) {
            if (count) text += ',';
            text += message(count++);
        }
        text += "]}";
        ovik::storage::vode_save(root, v.vault, db, text);
        base = ovik::storage::vode_hash(text);
        if (sync && !ovik::sync::sync_items_read(db, "vode", "chat")) throw std::runtime_error("the save was not recorded");
    }

    void append_one() {
        const std::string m = message(count);
        auto reply = ovik::storage::vode_save_delta(root, v.vault, db, "chat", base, kHead, count, 0, {m}, count + 1);
        base = std::move(reply.hash);
        text.insert(text.size() - 2, "," + m);
        ++count;
    }
};

Library& library(bool sync) {
    static Library on(true), off(false);
    return sync ? on : off;
}

void delta(benchmark::State& state, bool sync) {
    Library& lib = library(sync);
    for (auto _ : state) lib.append_one();
    if (sync) {
        const auto row = ovik::sync::sync_items_read(lib.db, "vode", "chat");
        if (!row || row->entry.ver < 2) state.SkipWithError("the delta saves were not recorded");
    }
}

void floor_sha256(benchmark::State& state) {
    const std::string& text = library(true).text;
    for (auto _ : state) {
        auto digest = ovik::core::sha256(ovik::core::as_bytes(text));
        benchmark::DoNotOptimize(digest);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ovik::core::bound_heap_growth();  // as the program does at start
    library(true);
    library(false);
    for (const bool sync : {true, false})
        benchmark::RegisterBenchmark(sync ? "delta_sync_on" : "delta_sync_off", [sync](benchmark::State& st) { delta(st, sync); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(15)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    benchmark::RegisterBenchmark("sha256_of_the_chat", floor_sha256)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(15)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto on = reporter.figure("delta_sync_on");
    const auto off = reporter.figure("delta_sync_off");
    const auto sha = reporter.figure("sha256_of_the_chat");
    if (on && off && sha)
        std::printf("delta save on a 20MB chat, sync on: %.2f ms, sync off: %.2f ms, ratio: %.2f (goal <= 1.3); sha256 "
                    "of the chat: %.2f ms, the recording costs %.2f x that\n",
                    *on, *off, *on / *off, *sha, (*on - *off) / *sha);
    benchmark::Shutdown();
    return 0;
}
