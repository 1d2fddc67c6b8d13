// The takeover journal: its written bytes, and the strict reading of the file and of the plan
// the page sends.
#include <gtest/gtest.h>

#include <fstream>

#include "core/file_read.hpp"
#include "ipc/record_decode.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"
#include "sync/takeover/journal.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::TempFolder;

namespace {

// The values are given by position and all are text, so the compiler can't notice two that are
// swapped. A new field must take the same place here, in the expected bytes and in the array
// cases.
sync::Journal sample() {
    return {"build",   "x1",          "z2",          "ann",        "ann (set aside)", "/b",
            "/b/ann",  "/b/aside",    "/b/ann joining z2", "/a/x.json", "/a/z.json", "/a/ovik-data-dir-x1.txt",
            "/a/ovik-data-dir-z2.txt", "k-z2", "/a/ovik-accounts.json", "/a/sync-merge.zcbak"};
}

// The thirteen members a plan carries, as JSON members text.
std::string plan_members() {
    // Leaves out phase, registry and merge_file, and has no braces, so a case can add members
    // before closing the object. z_keychain stays last because one case cuts the text off there.
    return R"("x_id":"x1","z_id":"z2","username":"ann","aside_name":"a","base":"/b","from":"/b/f",)"
           R"("aside":"/b/a","staging":"/b/s","x_account":"/x","z_account":"/z","x_pointer":"/xp",)"
           R"("z_pointer":"/zp","z_keychain":"k")";
}

// Each element names its own position, array_of(2) being ["v0","v1"], so a decoded field shows
// which element it was read from.
std::string array_of(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    return out + "]";
}

}  // namespace

TEST(TakeoverJournal, WritesEighteenLinesInFieldOrderWithoutAFinalLineFeed) {
    auto j = sample();
    j.username = "Zoë \"q\" \\ \t";
    j.from = "C:\\Users\\ann";
    const std::string expected =
        "{\n"
        "  \"phase\": \"build\",\n"
        "  \"x_id\": \"x1\",\n"
        "  \"z_id\": \"z2\",\n"
        "  \"username\": \"Zoë \\\"q\\\" \\\\ \\t\",\n"
        "  \"aside_name\": \"ann (set aside)\",\n"
        "  \"base\": \"/b\",\n"
        "  \"from\": \"C:\\\\Users\\\\ann\",\n"
        "  \"aside\": \"/b/aside\",\n"
        "  \"staging\": \"/b/ann joining z2\",\n"
        "  \"x_account\": \"/a/x.json\",\n"
        "  \"z_account\": \"/a/z.json\",\n"
        "  \"x_pointer\": \"/a/ovik-data-dir-x1.txt\",\n"
        "  \"z_pointer\": \"/a/ovik-data-dir-z2.txt\",\n"
        "  \"z_keychain\": \"k-z2\",\n"
        "  \"registry\": \"/a/ovik-accounts.json\",\n"
        "  \"merge_file\": \"/a/sync-merge.zcbak\"\n"
        "}";
    TempFolder dir;
    const std::string path = dir / "sync-takeover.json";
    sync::journal_write(path, j);
    const auto bytes = core::read_file(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
    // Reading back must undo the escapes, so the journal compares equal field by field.
    EXPECT_EQ(sync::journal_read(path), j);

    j.aside = "\xff";  // not UTF-8: the encoder's failure, nothing written
    EXPECT_NE(error_of([&] { sync::journal_write(path, j); }), "<no error>");
    // The earlier journal is still there byte for byte, so the encoding has to succeed before the
    // file is touched. Emptying the file first would lose the record of a takeover under way.
    EXPECT_EQ(core::read_file(path), bytes);
}

TEST(TakeoverJournal, ReadsByTheStrictRules) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // "" when it decodes
    };
    // An error of "*" accepts any text, for cases where just the refusal matters. In an object
    // phase, registry and merge_file may be absent; in an array just the last two may, since
    // values go by position. Thirteen elements would leave out z_keychain, so 14 is the fewest.
    // Names are matched by exact case, and null is not the same as absent.
    const std::vector<Case> cases = {
        {"object without the back end's members", "{" + plan_members() + "}", ""},
        {"unknown keys of any value are skipped", "{" + plan_members() + R"(,"extra":{"a":[1]},"Phase":null})", ""},
        {"whitespace around", " \t\r\n{" + plan_members() + "}\n ", ""},
        {"14 elements", array_of(14), ""},
        {"15 elements", array_of(15), ""},
        {"16 elements", array_of(16), ""},
        {"13 elements", array_of(13), "invalid length 13, expected struct Journal with 16 elements"},
        {"17 elements", array_of(17), "invalid length 17, expected fewer elements in array"},
        {"a duplicate key", "{" + plan_members() + R"(,"x_id":"x9"})", "duplicate key \"x_id\""},
        {"a byte-order mark", "\xEF\xBB\xBF{" + plan_members() + "}", "the journal starts with a byte-order mark"},
        {"trailing text", "{" + plan_members() + "} x", "*"},
        {"a second value", "{" + plan_members() + "}{}", "*"},
        {"a null registry", "{" + plan_members() + R"(,"registry":null})", "invalid type: null, expected a string"},
        {"a number phase", "{" + plan_members() + R"(,"phase":1})", "*"},
        {"\"Phase\" is not phase: the first missing member is named",
         R"({"Phase":"commit","X_id":"x1"})", "missing field `x_id`"},
        {"a missing member further on", "{" + plan_members().substr(0, plan_members().find(",\"z_keychain\"")) + "}",
         "missing field `z_keychain`"},
        {"not a record", R"("build")", "*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Decoding raises its errors, which lets each text be checked here; journal_read turns the
        // same failures into nullopt.
        const std::string got = error_of([&] { sync::journal_decode(c.text); });
        if (c.error.empty())
            EXPECT_EQ(got, "<no error>");
        else if (c.error == "*")
            EXPECT_NE(got, "<no error>");
        else
            EXPECT_EQ(got, c.error);
    }

    // Fourteen elements run from phase, v0, to z_keychain, v13. The two after them stay empty, and
    // a fifteenth goes to registry.
    const auto j = sync::journal_decode(array_of(14));
    EXPECT_EQ(j.phase, "v0");
    EXPECT_EQ(j.z_keychain, "v13");
    EXPECT_EQ(j.registry, "");
    EXPECT_EQ(j.merge_file, "");
    EXPECT_EQ(sync::journal_decode(array_of(15)).registry, "v14");
    const auto plan = sync::journal_decode("{" + plan_members() + "}");
    // An absent phase becomes empty text, so code that receives a plan must set it before the
    // journal is written.
    EXPECT_EQ(plan.phase, "");
    EXPECT_EQ(plan.from, "/b/f");
}

TEST(TakeoverJournal, AnUnreadableOrUndecodableFileReadsAsNone) {
    TempFolder dir;
    const std::string path = dir / "sync-takeover.json";
    EXPECT_EQ(sync::journal_read(path), std::nullopt);
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before the read. The repeated x_id makes it undecodable.
    std::ofstream(path) << "{" << plan_members() << ",\"x_id\":\"again\"}";
    EXPECT_EQ(sync::journal_read(path), std::nullopt);
    // The file has to go first, because a directory can't be created under a name in use. The path
    // then exists but can't be read as a file, which also gives nullopt.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(sync::journal_read(path), std::nullopt);
}

TEST(TakeoverJournal, ThePlanArgumentTakesTheSameRules) {
    // The plan comes as parsed JSON instead of text, but goes by the same member names and gives
    // the same message for a list that is too short, here as a DecodeError.
    const auto plan = ipc::ArgDecoder<sync::Journal>::decode(nlohmann::json::parse("{" + plan_members() + "}"));
    EXPECT_EQ(plan.x_id, "x1");
    EXPECT_EQ(error_of<ipc::DecodeError>([] { ipc::ArgDecoder<sync::Journal>::decode(nlohmann::json::parse(array_of(13))); }),
              "invalid length 13, expected struct Journal with 16 elements");
}
