#include "core/atomic_write.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/error.hpp"
#include "support/error_of.hpp"

namespace ovik::core {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The disk "fills up" half-way through the content: a file-size limit makes the second write
// of the temporary file fail with EFBIG (its signal ignored, as the limit's failure is wanted).
TEST(AtomicWrite, AWriteThatFailsHalfWayLeavesNoTemporaryFile) {
    std::string pattern = ::testing::TempDir() + "atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string target = (dir / "secret.key").string();
    write_atomic(target, std::string_view("old"), 0600);

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    const std::string big(64 * 1024, 'k');
    const std::string text = test::error_of([&] { write_atomic(target, std::string_view(big), 0600); });

    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(text, os_error_text(EFBIG));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"secret.key"});
    EXPECT_EQ(read_text(target), "old");
    fs::remove_all(dir);
}

TEST(AtomicWrite, PiecesMakeTheFileAndAProducerThatFailsLeavesTheOldOne) {
    std::string pattern = ::testing::TempDir() + "atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const std::string target = (dir / "doc").string();
    write_atomic(target, std::string_view("old"), 0600);
    auto piece = [](std::string_view text) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };

    write_atomic_pieces(
        target, [&](const AtomicPieceWriter& write) { write(piece("ab")), write(piece("")), write(piece("cd")); }, 0600);
    EXPECT_EQ(read_text(target), "abcd");

    const std::string text = test::error_of([&] {
        write_atomic_pieces(
            target,
            [&](const AtomicPieceWriter& write) {
                write(piece("half"));
                throw Error("the content could not be made");
            },
            0600);
    });
    EXPECT_EQ(text, "the content could not be made");
    EXPECT_EQ(read_text(target), "abcd");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"doc"});
    fs::remove_all(dir);
}

// The flush of what one step wrote: a file it cannot flush is the step's failure (the step
// relies on it), a folder it cannot open is passed over as write_atomic's own folder flush is.
TEST(AtomicWrite, AFlushOfWhatWasWrittenFailsOnAFileAndPassesOverAFolder) {
    std::string pattern = ::testing::TempDir() + "atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::ofstream((dir / "staged").string()) << "bytes";
    EXPECT_EQ(test::failure_of([&] { sync_written({(dir / "staged").string()}, {dir.string(), (dir / "gone").string()}); }), "");
    EXPECT_EQ(test::error_of([&] { sync_written({(dir / "gone").string()}, {dir.string()}); }), os_error_text(ENOENT));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace ovik::core
