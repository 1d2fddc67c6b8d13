// The model download against a loopback hub and mirror: request checks, the space test,
// split models in order, the mirror fallback, and cleanup after a cancel.
#include <gtest/gtest.h>

#include "fakes/model_hub.hpp"
#include "models/model_download.hpp"
#include "support.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using test::failure_of;
using test::tree;
using test::MiB;

struct ModelDownload : ::testing::Test {
    test::HttpLoop loop;
    fakes::FakeModelHub hub;
    fakes::FakeModelHub mirror;
    test::ScratchDir dir;
    DownloadFlags flags;
    std::optional<std::uint64_t> free_bytes;  // nothing: the system cannot tell
    std::vector<std::uint64_t> done;
    ModelFolders folders{.default_dir = dir / "models"};

    core::ModelHub endpoints(std::string first) const {
        core::ModelHub h;
        h.bases = {std::move(first), mirror.base()};
        h.secure_scheme = "http";
        return h;
    }
    std::optional<std::string> run(ModelDownloadRequest req, ProgressSink extra = {}, std::string first = "") {
        if (first.empty()) first = hub.base();
        return loop.run(gguf_download(
            loop.http, endpoints(first), std::move(req), [&] { return folders; }, flags,
            [&, extra](std::uint64_t d, std::uint64_t t) {
                done.push_back(d);
                if (extra) extra(d, t);
            },
            [&](const std::filesystem::path&) { return free_bytes; }));
    }
};

TEST_F(ModelDownload, RequestChecksTouchNothing) {
    const std::vector<std::string> many(65, "m.gguf");
    struct Case {
        const char* what;
        ModelDownloadRequest req;
    } cases[] = {
        {"no files", {"o/r", {}, 1}},
        {"65 files", {"o/r", many, 1}},
        {"three-part repo", {"o/r/x", {"m.gguf"}, 1}},
        {"part ending in a dot", {"o./r", {"m.gguf"}, 1}},
        {"dot-dot", {"o/r", {"a/../model.gguf"}, 1}},
        {"absolute", {"o/r", {"/model.gguf"}, 1}},
        {"not gguf", {"o/r", {"model.bin"}, 1}},
        {"backslash", {"o/r", {"a\\m.gguf"}, 1}},
        {"same local name", {"o/r", {"q4/model.gguf", "q8/model.gguf"}, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { run(c.req); }), "invalid") << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "models"));
    EXPECT_TRUE(hub.requested().empty());
}

TEST_F(ModelDownload, SplitModelInOrderWithOneProgressCount) {
    const std::string p1(3 * MiB, '1'), p2(3 * MiB, '2');
    hub.add_file("o/r", "Q4/m-00001-of-00002.gguf", p1);
    hub.add_file("o/r", "Q4/m-00002-of-00002.gguf", p2);
    const auto got = run({"o/r", {"Q4/m-00002-of-00002.gguf", "Q4/m-00001-of-00002.gguf"}, 6 * MiB});
    EXPECT_EQ(got, (dir / "models/o/r/m-00001-of-00002.gguf").string());
    EXPECT_EQ(hub.requested(), (std::vector<std::string>{"/o/r/resolve/main/Q4/m-00001-of-00002.gguf",
                                                         "/o/r/resolve/main/Q4/m-00002-of-00002.gguf"}));
    EXPECT_EQ(test::file_text(dir / "models/o/r/m-00002-of-00002.gguf"), p2);
    ASSERT_EQ(done.size(), 1u);  // 4 MiB is reached during the second file
    EXPECT_GE(done[0], 4 * MiB);
    EXPECT_EQ(tree(dir / "models/o/r"), (std::set<std::string>{"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"}));

    EXPECT_EQ(failure_of([&] { run({"o/r", {"Q4/m-00001-of-00002.gguf"}, 1}); }), "exists");
    EXPECT_FALSE(flags.busy.load());
}

TEST_F(ModelDownload, SpaceFolderAndHostOutcomes) {
    hub.add_file("o/r", "my%20model%20(final).gguf", "abc");
    // Free space: short by one byte, exactly enough, unknown; a total near the top saturates.
    free_bytes = 100 + kSpaceReserve - 1;
    EXPECT_EQ(failure_of([&] {
                  run({"o/r", {"m.gguf"}, 100});
              }),
              "space:" + std::to_string(100 + kSpaceReserve) + ":" + std::to_string(100 + kSpaceReserve - 1));
    free_bytes = UINT64_MAX - 1;
    EXPECT_EQ(failure_of([&] {
                  run({"o/r", {"m.gguf"}, UINT64_MAX - 5});
              }),
              "space:18446744073709551615:18446744073709551614");
    free_bytes.reset();
    EXPECT_EQ(run({"o/r", {"my model (final).gguf"}, UINT64_MAX - 5}),
              (dir / "models/o/r/my_model__final_.gguf").string());

    // A chosen folder must exist.
    folders.chosen = dir / "chosen";
    EXPECT_EQ(failure_of([&] { run({"o/r", {"x.gguf"}, 1}); }), "nofolder");
    folders.chosen.reset();

    // The hub answers 404: "network", the mirror is not asked, the new folders go again.
    EXPECT_EQ(failure_of([&] { run({"o/r2", {"m.gguf"}, 1}); }), "network");
    EXPECT_TRUE(mirror.requested().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "models/o/r2"));
    EXPECT_TRUE(std::filesystem::exists(dir / "models/o"));  // it held o/r before

    // The hub cannot be reached: the same path from the mirror.
    mirror.add_file("o/r3", "m.gguf", "mirrored");
    EXPECT_EQ(run({"o/r3", {"m.gguf"}, 8}, {}, fakes::unreachable_base()), (dir / "models/o/r3/m.gguf").string());
    EXPECT_EQ(mirror.requested(), (std::vector<std::string>{"/o/r3/resolve/main/m.gguf"}));
}

TEST_F(ModelDownload, CancelInTheSecondFileRemovesOnlyWhatItCreated) {
    hub.add_file("o/r", "m-00001-of-00002.gguf", std::string(3 * MiB, 'a'));
    hub.add_file("o/r", "m-00002-of-00002.gguf", std::string(3 * MiB, 'b'));
    const std::vector<std::string> files{"m-00001-of-00002.gguf", "m-00002-of-00002.gguf"};
    auto cancel = [&](std::uint64_t, std::uint64_t) { flags.cancel = true; };

    // Nothing existed: the owner's and the model folder go.
    EXPECT_EQ(run({"o/r", files, 6 * MiB}, cancel), std::nullopt);
    EXPECT_EQ(tree(dir / "models"), std::set<std::string>{});

    // The owner's folder existed (with another repository): it stays, with what it held.
    test::put_file(dir / "models/o/other/keep.gguf");
    EXPECT_EQ(run({"o/r", files, 6 * MiB}, cancel), std::nullopt);
    EXPECT_EQ(tree(dir / "models"), (std::set<std::string>{"o/", "o/other/", "o/other/keep.gguf"}));

    // The model folder existed too: it stays as well, without the part files.
    std::filesystem::create_directories(dir / "models/o/r");
    EXPECT_EQ(run({"o/r", files, 6 * MiB}, cancel), std::nullopt);
    EXPECT_EQ(tree(dir / "models"), (std::set<std::string>{"o/", "o/other/", "o/other/keep.gguf", "o/r/"}));
}

}  // namespace
}  // namespace ovik::models
