// The streamed download: progress every 4 MiB across files, declared lengths, cancel, digest.
#include <gtest/gtest.h>

#include <deque>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "models/download_to_file.hpp"
#include "support.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using test::MiB;

// A body that hands over scripted pieces, then ends (or fails).
class ScriptedBody : public BodySource {
public:
    // Cuts the body into pieces of the given size with a shorter last one: 1000 bytes by 300 give
    // 300, 300, 300 and 100. Zero bytes give no piece at all. The piece size must not be 0, or the
    // loop would not advance. The declared length is independent of the bytes delivered, so a test
    // can make the two disagree.
    ScriptedBody(std::size_t bytes, std::size_t piece, std::optional<std::uint64_t> declared, bool fail_at_end = false)
        : declared_(declared), fail_(fail_at_end) {
        for (std::size_t off = 0; off < bytes; off += piece)
            pieces_.push_back(std::string(std::min(piece, bytes - off), 'z'));
    }
    std::optional<std::uint64_t> content_length() const override { return declared_; }
    core::Task<Read> next_piece(std::string& piece) override {
        // The scripted failure comes after the last piece, so the bytes before it have already
        // been handed over.
        if (pieces_.empty()) co_return fail_ ? Read::Failed : Read::End;
        piece = std::move(pieces_.front());
        pieces_.pop_front();
        // The hook runs before the piece is returned, so a flag it sets is already visible when
        // the downloader receives that piece.
        if (on_piece) on_piece();
        co_return Read::Piece;
    }
    std::function<void()> on_piece;

private:
    std::deque<std::string> pieces_;
    std::optional<std::uint64_t> declared_;
    bool fail_;
};

// The download as its callers run it: a coroutine on the runtime, the writes on its pool.
DownloadOutcome write(BodySource& body, const std::filesystem::path& path, const std::atomic<bool>& cancel,
                      DownloadProgress& progress) {
    // The loop is shared between the tests, while the body, flag and progress belong to the caller
    // and stay alive because run() waits for the outcome.
    auto& loop = test::shared_http_loop();
    return loop.run(download_to_file(loop.rt, body, path, cancel, progress));
}

// Collects the progress messages as pairs of bytes done and total. The sink holds a pointer to the
// recorder, so the recorder must outlive the DownloadProgress it hands out and must not be moved
// meanwhile.
struct Recorder {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> messages;
    DownloadProgress progress(std::uint64_t total) {
        DownloadProgress p;
        p.total = total;
        p.sink = [this](std::uint64_t d, std::uint64_t t) { messages.emplace_back(d, t); };
        return p;
    }
};

TEST(DownloadToFile, ProgressEveryFourMiB) {
    test::ScratchDir dir;
    std::atomic<bool> cancel{false};
    struct Case {
        std::vector<std::size_t> files;  // sizes, one progress count across them
        std::vector<std::uint64_t> at_least;
    } cases[] = {
        {{3 * MiB}, {}},
        {{9 * MiB}, {4 * MiB, 8 * MiB}},
        {{3 * MiB, 3 * MiB}, {4 * MiB}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        // One DownloadProgress serves the whole case, so its count runs on from file to file: two
        // files of 3 MiB report once, when the second one passes 4 MiB in total.
        DownloadProgress p = rec.progress(12345);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // A piece of 102407 bytes does not divide 4 MiB, so the threshold falls inside a
            // piece. In a single file, 41 pieces make 4198687 bytes, which is 4383 past the mark.
            ScriptedBody body(c.files[i], 100 * 1024 + 7, c.files[i]);
            auto o = write(body, dir / ("f" + std::to_string(i)), cancel, p);
            ASSERT_EQ(o.kind, DownloadOutcome::Kind::Completed);
        }
        ASSERT_EQ(rec.messages.size(), c.at_least.size());
        for (std::size_t i = 0; i < rec.messages.size(); ++i) {
            EXPECT_GE(rec.messages[i].first, c.at_least[i]);
            // A message comes with the piece that crosses the mark, so the count may overshoot by
            // less than one piece.
            EXPECT_LT(rec.messages[i].first, c.at_least[i] + 100 * 1024 + 7);
            // The total is passed through as given and is not worked out from the files, whose
            // sizes differ from 12345.
            EXPECT_EQ(rec.messages[i].second, 12345u);
        }
    }
}

TEST(DownloadToFile, LengthsCancelAndDigest) {
    test::ScratchDir dir;
    std::atomic<bool> cancel{false};
    Recorder rec;

    {  // no declared length: whatever arrived
        ScriptedBody body(1000, 300, std::nullopt);
        auto p = rec.progress(0);
        auto o = write(body, dir / "a", cancel, p);
        EXPECT_EQ(o.kind, DownloadOutcome::Kind::Completed);
        // The digest covers the whole body in order, although it arrived in four pieces.
        EXPECT_EQ(o.digest, core::sha256(std::vector<std::uint8_t>(1000, 'z')));
    }
    {  // declared 100, delivered 90: network, the 90 bytes stay
        ScriptedBody body(90, 30, 100);
        auto p = rec.progress(0);
        auto o = write(body, dir / "b", cancel, p);
        EXPECT_EQ(o.kind, DownloadOutcome::Kind::Failed);
        EXPECT_EQ(o.error, "network");
        EXPECT_EQ(std::filesystem::file_size(dir / "b"), 90u);
    }
    {  // a read failure
        // Without a declared length a short body would count as complete, so the failed read alone
        // must produce the error.
        ScriptedBody body(50, 50, std::nullopt, true);
        auto p = rec.progress(0);
        EXPECT_EQ(write(body, dir / "c", cancel, p).error, "network");
    }
    {  // empty body, declared 0: the digest of nothing
        ScriptedBody body(0, 1, 0);
        auto p = rec.progress(0);
        auto o = write(body, dir / "d", cancel, p);
        ASSERT_EQ(o.kind, DownloadOutcome::Kind::Completed);
        EXPECT_EQ(core::hex(o.digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    {  // cancel before the first piece: nothing written, an empty file
        // This block has a flag of its own, since the shared one must stay false for the blocks
        // after it.
        std::atomic<bool> set{true};
        ScriptedBody body(500, 100, 500);
        auto p = rec.progress(0);
        EXPECT_EQ(write(body, dir / "e", set, p).kind, DownloadOutcome::Kind::Cancelled);
        // The size check also requires the file to exist: it is created before the cancel flag
        // stops the copy.
        EXPECT_EQ(std::filesystem::file_size(dir / "e"), 0u);
    }
    {  // a cancel set mid-way stops at the next piece
        std::atomic<bool> flag{false};
        ScriptedBody body(500, 100, 500);
        int n = 0;
        body.on_piece = [&] {
            // The flag goes up while the third piece is handed over. That piece is dropped, which
            // leaves the first two, 200 bytes, in the file.
            if (++n == 3) flag = true;
        };
        auto p = rec.progress(0);
        EXPECT_EQ(write(body, dir / "f", flag, p).kind, DownloadOutcome::Kind::Cancelled);
        EXPECT_EQ(std::filesystem::file_size(dir / "f"), 200u);
    }
    {  // the file cannot be created
        // The folder "missing" does not exist, and the download does not create it. Error 2 is
        // ENOENT, and it must show in the error text.
        ScriptedBody body(5, 5, 5);
        auto p = rec.progress(0);
        const auto o = write(body, dir / "missing/x", cancel, p);
        EXPECT_EQ(o.kind, DownloadOutcome::Kind::Failed);
        EXPECT_NE(o.error.find("(os error 2)"), std::string::npos) << o.error;
    }
    // The recorder was shared by the blocks above, and none of their bodies comes near 4 MiB, so
    // no message may have arrived.
    EXPECT_TRUE(rec.messages.empty());
}

TEST(DownloadToFile, DigestMatchIgnoresCase) {
    const auto d = core::sha256(std::vector<std::uint8_t>{1, 2, 3});
    std::string hex = core::hex(d);
    EXPECT_TRUE(sha256_hex_matches(hex, d));
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(sha256_hex_matches(hex, d));
    EXPECT_FALSE(sha256_hex_matches("", d));
    // Swaps the first digit for a different valid one whatever it was, so the text keeps its
    // length and form and differs in value alone.
    hex[0] = hex[0] == '0' ? '1' : '0';
    EXPECT_FALSE(sha256_hex_matches(hex, d));
}

}  // namespace
}  // namespace ovik::models
