// The native-messaging host: which launches are host launches and which sender is allowed,
// the PNG card-chunk walk, the JSON card check, and the detached start of the program.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/native_host.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

namespace {

// Writes the PNG signature, then for each pair a big-endian length, the type, the data and four
// zero bytes in place of the CRC. The length counts the data alone: 13 bytes of IHDR data give 0,
// 0, 0, 13. Types must be four letters long, or a reader would lose its place.
std::vector<std::uint8_t> png(const std::vector<std::pair<std::string, std::string>>& chunks) {
    std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& [type, data] : chunks) {
        const auto n = static_cast<std::uint32_t>(data.size());
        for (int s : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> s));
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), data.begin(), data.end());
        out.insert(out.end(), 4, 0);  // CRCs are not checked
    }
    return out;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(NativeHost, DetectionAndAllowedSender) {
    test::TempFolder tmp;
    test::put_file(tmp / "x@y", "");
    const auto& allowed = app::built_in_senders();
    std::string upper = allowed.chromium_origin;
    for (std::size_t i = 0; i < 19; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const struct {
        std::vector<std::string> args;
        bool host, allowed;
    } cases[] = {
        {{"qel"}, false, false},
        {{"qel", allowed.chromium_origin}, true, true},
        {{"qel", allowed.chromium_origin, "--parent-window=0"}, true, true},
        {{"qel", upper}, true, false},
        {{"qel", "chrome-extension://bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb/"}, true, false},
        {{"qel", "/m/host.JSON", allowed.firefox_id}, true, true},
        {{"qel", "/m/host.json", "{other-id}"}, true, false},
        {{"qel", "/m/host.json", tmp / "x@y"}, false, false},  // names a file: has '/'
        {{"qel", "/m/host.json", "a/b@c"}, false, false},
        {{"qel", "/m/host.json", "noid"}, false, false},
        {{"qel", "/m/host.json", allowed.firefox_id, "x"}, false, false},
        {{"qel", "card.json"}, false, false},
    };
    for (const auto& c : cases) {
        // The label is the first argument after the program name; with only one entry, 1 % 1 is 0
        // and the program name is printed instead of reading past the end.
        EXPECT_EQ(app::is_native_host_launch(c.args), c.host) << c.args[1 % c.args.size()];
        if (c.host) {
            EXPECT_EQ(app::host_sender_allowed(c.args, allowed), c.allowed) << c.args[1];
        }
    }
    // An add-on id that names an existing file in the current folder is no host launch.
    const auto cwd = std::filesystem::current_path();
    // The bare id is looked up relative to the current folder, which belongs to the whole process,
    // so it is changed for one call and put back. EXPECT rather than ASSERT lets the restore run
    // even after a failure.
    std::filesystem::current_path(tmp.path());
    EXPECT_FALSE(app::is_native_host_launch({"qel", "/m/host.json", "x@y"}));
    std::filesystem::current_path(cwd);
}

// A card is a text chunk before IEND whose keyword, the data up to its first zero byte, is chara
// or ccv3 in either case; the chunk type itself must match exactly. Strings with zero bytes inside
// are given their length, since a plain literal would stop at the first one.
TEST(NativeHost, PngCardChunk) {
    const struct {
        std::vector<std::uint8_t> bytes;
        bool card;
    } cases[] = {
        {png({{"IHDR", std::string(13, 'h')}, {"tEXt", std::string("ChArA\0eyJ9", 10)}, {"IEND", ""}}), true},
        {png({{"iTXt", std::string("ccv3\0\0\0\0\0x", 10)}}), true},
        {png({{"zTXt", "chara"}}), true},  // no zero byte: the whole data is the keyword
        {png({{"tEXt", std::string("Comment\0chara", 13)}, {"IEND", ""}}), false},
        {png({{"IEND", ""}, {"tEXt", std::string("chara\0x", 7)}}), false},
        {png({{"TEXT", std::string("chara\0x", 7)}}), false},
        {[] {
             auto p = png({{"tEXt", std::string("chara\0x", 7)}});
             // Six bytes off the end remove the four CRC bytes and the last two of data: the
             // length still says 7 but only the 5 of "chara" remain. The keyword is readable, yet
             // a chunk that is cut short must not count.
             p.resize(p.size() - 6);  // the data runs past the end
             return p;
         }(),
         false},
        {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 'I', 'E', 'N'}, false},  // under 16 bytes
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(app::png_has_card_chunk(cases[i].bytes), cases[i].card) << i;
}

// No value means the card is accepted. The \xFF row is neither UTF-8 nor JSON, so it also fixes
// the order: encoding is checked before syntax. The array row shows that the spec has to be a
// member of an object, not just a word in the text.
TEST(NativeHost, JsonCardCheck) {
    const struct {
        std::string bytes;
        std::optional<std::string> fault;
    } cases[] = {
        {R"({"spec":"ovik_card"})", std::nullopt},
        {"\xEF\xBB\xBF\xEF\xBB\xBF {\"spec\":\"ovik_card\"} ", std::nullopt},
        {"\xFF{}", "The card is not UTF-8 text."},
        {R"({"spec":"ovik_card"} x)", "The card is not valid JSON."},
        {R"({"spec":"other"})", "That file is not an OVIK card."},
        {R"(["ovik_card"])", "That file is not an OVIK card."},
    };
    for (const auto& c : cases) EXPECT_EQ(app::check_card_json(bytes(c.bytes)), c.fault) << c.bytes;
}

// The started program: its one argument, a session of its own, no inherited streams.
TEST(NativeHost, StartsProgramDetached) {
    test::TempFolder tmp;
    const std::string script = tmp / "prog.sh";
    // The link is read through $$ because inside $(...) the command's own output is a pipe, not
    // the stream the program was given. The stat fields are split at spaces, so a space in the
    // script's name would shift sid. Writing to seen.tmp and renaming it keeps the waiting test
    // from reading half a file.
    test::put_file(script, "#!/bin/sh\no=$(readlink /proc/$$/fd/1)\nread -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                           "{ echo \"$1\"; echo \"$sid\"; echo \"$pid\"; echo \"$o\"; } > \"" +
                               tmp.path() + "/seen.tmp\"\nmv \"" + tmp.path() + "/seen.tmp\" \"" + tmp.path() + "/seen\"\n");
    ::chmod(script.c_str(), 0755);
    ASSERT_TRUE(app::start_detached(script, "/inbox/1-2/it's $HOME.png"));
    // The start does not wait for the program, so the test polls for up to 500 times 10 ms, about
    // five seconds.
    for (int i = 0; i < 500 && !test::exists(tmp / "seen"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream seen(test::read_file(tmp / "seen"));
    std::string arg, sid, pid, out;
    // The argument contains a space and needs the whole line; the other values are single words.
    std::getline(seen, arg);
    seen >> sid >> pid >> out;
    EXPECT_EQ(arg, "/inbox/1-2/it's $HOME.png");  // no shell saw it
    EXPECT_EQ(sid, pid);                          // its own session
    EXPECT_EQ(out, "/dev/null");
    EXPECT_FALSE(app::start_detached(tmp / "missing", "x"));
}
