// A member's devices step over a sync folder whose join box holds 64 join requests, 64 grants
// to other devices and 1,000 refusals for others, against listing the same box and opening
// every record with OpenSSL AES-256-GCM directly. Prints "devices step: X ms, raw: Y ms,
// ratio: Z" (goal: at most 2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/file_read.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "support/bench_support.hpp"
#include "sync/control/join_requests.hpp"
#include "sync/devices_step/devices_step.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "sync/mail_device_fixture.hpp"

namespace {

using namespace ovik;

// 16 random bytes make 32 hex digits, so two ids practically never coincide.
std::string random_id() {
    std::uint8_t raw[16];
    core::random_bytes(raw);
    return core::hex(raw);
}

// Member order matters here: both devices are built from the key and the shared folder above them,
// and the join key and folder name are derived from the member's vault. Both devices have the same
// library key and folder, so the member can read what the other one posts.
struct Library {
    test::TempFolder shared;
    vault::Key library = test::random_key();
    test::MailDevice member{library, shared.path()};
    test::MailDevice others{library, shared.path()};
    sync::PairTables tables;
    sync::JoinKeys join = sync::derive_join_key(member.vault);
    std::filesystem::path join_dir = member.box.dir() / sync::join_folder_box(member.vault);

    Library() {
        sync::group_start(member.vault, member.db, member.files, member.me, "Member");
        for (int i = 0; i < 64; ++i) {
            // A single MailDevice plays all the other devices by taking a new identity for each
            // post.
            auto ctx = as_new_device(i);
            sync::join_request_post(ctx, others.box, "Device " + std::to_string(i), std::nullopt);
            // Storing an empty outbox after each request lets the next identity start without the
            // previous one's entries.
            sync::outbox_save(others.vault, others.db, {});
        }
        for (int i = 0; i < 1064; ++i) {
            // Numbering goes on from the 64 requesters, so these devices are 64 to 1127 and none
            // of them has also asked to join.
            auto ctx = as_new_device(64 + i);
            // i from 0 to 63 gives the 64 grants and i from 64 to 1063 the 1,000 refusals.
            const char* kind = i < 64 ? "grant" : "denied";
            // The recipients are random ids, so none of these records is meant for the member. The
            // sealed text is filler that only gives the record a size.
            sync::control_record_post(ctx, others.box, sync::ControlBox::join(), kind,
                                      {{"to", random_id()}, {"sealed", std::string(200, 'A')}});
        }
    }

    // Another copy of the library posting as a device of its own.
    sync::ControlCtx as_new_device(int n) {
        // Only the path varies between calls, and it is what gives each call an identity of its
        // own.
        auto identity = sync::device_file_load(others.files, others.dir.path(), "/data/device-" + std::to_string(n));
        return sync::ControlCtx{others.vault, others.db, others.files, identity, sync::vault_scope_read(), others.clock};
    }
};

// Both benchmarks share this one folder, so they are measured over the same records. It is built
// on first use, ahead of the timed loops.
Library& library() {
    static Library lib;
    return lib;
}

const EVP_CIPHER* cipher() {
    static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c;
}

// Lists the box, reads every record file and opens its body with OpenSSL: the least any
// reader of the box must do.
std::size_t raw_open_all(const Library& lib) {
    std::size_t opened = 0;
    // The buffers and the cipher context live outside the loop, so their memory is reused from
    // record to record.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> plain;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (const auto& entry : std::filesystem::directory_iterator(lib.join_dir)) {
        if (entry.path().extension() != ".rec") continue;
        if (core::read_small_file_errno(entry.path().string(), bytes, sync::kFolderRecordMax) != 0) continue;
        const auto record = sync::record_header_read(bytes);
        // The header fields are authenticated along with the body, so the open fails if any of the
        // five differs from what was sealed.
        const auto aad = sync::record_aad(record.group, record.device, record.seq, record.prev, record.kind);
        const std::uint8_t* nonce = record.body.data() + 4;
        // The body is 4 leading bytes, a 12-byte nonce, the ciphertext and a 16-byte tag. A body
        // of 300 bytes gives n = 268, with the tag at offset 284.
        const std::size_t n = record.body.size() - 4 - 12 - 16;
        plain.resize(n);
        int len = 0;
        // The order is fixed by GCM: header data first, passed with a null output, then the
        // ciphertext, and the tag before the final call that checks it. The chain stops at the
        // first failure, and such a record is not counted.
        bool ok = EVP_DecryptInit_ex2(ctx, cipher(), lib.join.seal.data(), nonce, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &len, nonce + 12, static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(nonce + 12 + n)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
        if (ok) ++opened;
    }
    EVP_CIPHER_CTX_free(ctx);
    return opened;
}

void bm_raw(benchmark::State& state) {
    auto& lib = library();
    // 64 requests, 64 grants and 1,000 refusals make 1,128. Checking before the loop keeps a
    // partly read box from passing as a fast result.
    if (raw_open_all(lib) != 1128) throw std::runtime_error("the raw reader did not open every record");
    for (auto _ : state) benchmark::DoNotOptimize(raw_open_all(lib));
}

void bm_step(benchmark::State& state) {
    auto& lib = library();
    // The box holds many requests, but the step is expected to list exactly kPollRequestsMax. This
    // first call is also outside the timing.
    if (sync::devices_step(lib.member.ctx, lib.tables, lib.member.box).requests.size() != sync::kPollRequestsMax)
        throw std::runtime_error("the step did not list the requests");
    for (auto _ : state) benchmark::DoNotOptimize(sync::devices_step(lib.member.ctx, lib.tables, lib.member.box));
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, fn] : {std::pair{"raw", &bm_raw}, std::pair{"devices_step", &bm_step}})
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->MinTime(0.5);
    ovik::bench::initialize_interleaved(argc, argv);
    ovik::bench::RatioReporter reporter(ovik::bench::median_ms, benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.figure("devices_step");
    const auto raw = reporter.figure("raw");
    // Both figures are needed for the ratio; 12 ms against 8 ms prints 1.50.
    if (ours && raw) std::printf("devices step: %.2f ms, raw: %.2f ms, ratio: %.2f\n", *ours, *raw, *ours / *raw);
    benchmark::Shutdown();
    return 0;
}
