// The change-note records and the ledger entry in their JSON forms: what the writers emit and
// what the strict readers take or refuse, with the exact fault texts and places.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "support/error_of.hpp"
#include "sync/notes/entry_record.hpp"
#include "sync/notes/note_records.hpp"
#include "sync/notes/part_groups.hpp"

using namespace ovik;

namespace {

struct ReadCase {
    const char* text;
    const char* error;  // "" when the text reads
};

template <class Read>
void read_table(const std::vector<ReadCase>& cases, Read&& read) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string got = test::failure_of([&] { read(c.text); });
        EXPECT_EQ(got, c.error);
    }
}

const std::string kEntry = R"({"kind":"card","id":"c1","ver":2,"hash":"h2","parent":"h1","history":["h1"],"deleted":false,"at":5,"device":"d","event":null})";

sync::Entry card_entry() {
    sync::Entry e;
    e.kind = "card";
    e.id = "c1";
    e.ver = 2;
    e.hash = "h2";
    e.parent = "h1";
    e.history = {"h1"};
    e.at = 5;
    e.device = "d";
    return e;
}

}  // namespace

TEST(EntryRecord, ReadsObjectAndArrayFormsWithPlacedFaults) {
    read_table(
        {
            {R"({"id":"x","kind":"card","ver":1,"hash":"h","at":5,"device":"d"})", ""},
            {R"({"kind":"card","id":"x","ver":1,"hash":"h","at":5,"device":"d","stamp":{"any":[1]}})", ""},
            {R"({"kind":"card","id":"x","ver":-3,"hash":"h","at":5,"device":"d"})", ""},
            {R"({"kind":"card","id":"x","ver":1.0,"hash":"h","at":5,"device":"d"})",
             "invalid type: floating point `1.0`, expected i64 at line 1 column 33"},
            {R"({"kind":"card","id":"x","ver":9223372036854775808,"hash":"h","at":5,"device":"d"})",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
            {R"({"kind":"card","id":"x","ver":1,"hash":"h","hash":"g","at":5,"device":"d"})",
             "duplicate field `hash` at line 1 column 49"},
            {R"({"kind":"card","id":"x","ver":1,"hash":"h","device":"d"})", "missing field `at` at line 1 column 56"},
            {R"({"kind":"card","id":"x","ver":1,"hash":"h","history":null,"at":5,"device":"d"})",
             "invalid type: null, expected a sequence at line 1 column 57"},
            {R"({"kind":"card","id":"x","ver":1,"hash":"h","deleted":1,"at":5,"device":"d"})",
             "invalid type: integer `1`, expected a boolean at line 1 column 54"},
            {R"(["card","x",1,"h"])", "invalid length 7, expected struct Entry with 10 elements at line 1 column 18"},
            {R"(["card","x"])", "invalid length 2, expected struct Entry with 10 elements at line 1 column 12"},
            {R"([])", "invalid length 0, expected struct Entry with 10 elements at line 1 column 2"},
            {R"(["card","x",1,"h",null,[],false,5,"d"])", ""},
            {R"(["card","x",1,"h",null,[],false,5,"d","ev"])", ""},
            {R"(["card","x",1,"h",null,[],false,5,"d","ev", 3])", "trailing characters at line 1 column 45"},
            {R"("card")", "invalid type: string \"card\", expected struct Entry at line 1 column 6"},
            {"{\"kind\":\"card\",\n\"id\":7}", "invalid type: integer `7`, expected a string at line 2 column 6"},
            {(kEntry + "  \n").c_str(), ""},
            {(kEntry + " x").c_str(), "trailing characters at line 1 column 127"},
            {R"({"kind":"card")", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 14"},
        },
        [](const char* t) { sync::entry_read(t); });

    const auto short_form = sync::entry_read(R"({"id":"x","kind":"card","ver":1,"hash":"h","at":5,"device":"d"})");
    EXPECT_EQ(sync::entry_text(short_form),
              R"({"kind":"card","id":"x","ver":1,"hash":"h","parent":null,"history":[],"deleted":false,"at":5,"device":"d","event":null})");
    EXPECT_EQ(sync::entry_read(R"(["card","x",1,"h",null,[],false,5,"d","ev"])").event, "ev");
    EXPECT_EQ(sync::entry_read(R"({"kind":"card","id":"x","ver":-3,"hash":"h","at":5,"device":"d"})").ver, -3);
    EXPECT_EQ(sync::entry_text(card_entry()), kEntry);
    EXPECT_EQ(sync::entry_read(kEntry), card_entry());
}

// A live message is parsed whole before its entries are read: each entry then reads by the
// rules of the text reader, with its texts less their places.
TEST(EntryRecord, AnEntryInAParsedMessageReadsByTheSameRulesAndTexts) {
    const auto history = [](std::size_t n) {
        std::string list = "[";
        for (std::size_t i = 0; i < n; ++i) list += (i ? ",\"h" : "\"h") + std::to_string(i) + "\"";
        return R"({"kind":"card","id":"x","ver":1,"hash":"h","history":)" + list + R"(],"at":5,"device":"d"})";
    };
    const std::vector<std::string> texts = {
        R"({"id":"x","kind":"card","ver":1,"hash":"h","at":5,"device":"d"})",
        R"({"kind":"card","id":"x","ver":1,"hash":"h","at":5,"device":"d","stamp":{"any":[1]}})",
        R"({"kind":"card","id":"x","ver":1.0,"hash":"h","at":5,"device":"d"})",
        R"({"kind":"card","id":"x","ver":9223372036854775808,"hash":"h","at":5,"device":"d"})",
        R"({"kind":"card","id":"x","ver":1,"hash":"h","device":"d"})",
        R"({"kind":"card","id":"x","ver":1,"hash":"h","history":null,"at":5,"device":"d"})",
        R"({"kind":"card","id":"x","ver":1,"hash":"h","history":[7],"at":5,"device":"d"})",
        R"({"kind":"card","id":"x","ver":1,"hash":"h","deleted":1,"at":5,"device":"d"})",
        R"({"kind":"card"})",
        R"(["card","x",1,"h"])",
        R"([])",
        R"(["card","x",1,"h",null,[],false,5,"d"])",
        R"(["card","x",1,"h",null,[],false,5,"d","ev",3])",
        R"(["card","x","1","h",null,[],false,5,"d"])",
        R"("card")",
        history(sync::kHistoryMax),
        history(sync::kHistoryMax + 1),
        history(1000),
    };
    const auto unplaced = [](std::string text) {
        if (const auto at = text.find(" at line "); at != std::string::npos) text.resize(at);
        return text;
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string from_text = test::failure_of([&] { sync::entry_read(text); });
        auto value = nlohmann::json::parse(text);
        const std::string from_value = test::failure_of([&] { sync::entry_take(value); });
        EXPECT_EQ(from_value, unplaced(from_text));
        if (from_text.empty()) {
            auto again = nlohmann::json::parse(text);
            EXPECT_EQ(sync::entry_take(again), sync::entry_read(text));
        }
    }
    // No road stores a longer history than the ledger keeps.
    EXPECT_EQ(test::failure_of([&] { sync::entry_read(history(33)); }),
              "invalid length 33, expected at most 32 elements at line 1 column 242");
    EXPECT_EQ(sync::entry_read(history(32)).history.size(), 32u);
}

TEST(NoteRecord, ReadsEveryFormAndPadsWithSpacesOnly) {
    const std::string note = R"({"v":1,"device":"d1","name":"Laptop","at":-5,"applied":{"a":3,"b":0},"pending":[["card","c1",-2]],"more":4})";
    read_table(
        {
            {note.c_str(), ""},
            {(note + std::string(4096 - note.size(), ' ')).c_str(), ""},
            {(note + "\t\r\n").c_str(), ""},
            {(note + std::string(10, ' ') + ".").c_str(), "trailing characters at line 1 column 118"},
            {R"({"more":0,"pending":[],"applied":{},"at":1,"name":"","device":"d","v":2,"extra":[[[]]]})", ""},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":{},"pending":[]})", "missing field `more` at line 1 column 63"},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":{"a":-1},"pending":[],"more":0})",
             "invalid value: integer `-1`, expected u64 at line 1 column 54"},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":[],"pending":[],"more":0})",
             "invalid type: sequence, expected a map at line 1 column 49"},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":{},"pending":[["card","c"]],"more":0})",
             "invalid length 2, expected a tuple of size 3 at line 1 column 73"},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":{},"pending":[["card","c",1,2]],"more":0})",
             "trailing characters at line 1 column 76"},
            {R"({"v":1,"device":"d","name":"","at":1,"applied":{},"pending":[],"more":0,"more":1})",
             "duplicate field `more` at line 1 column 78"},
            {R"({"v":1.5,"device":"d","name":"","at":1,"applied":{},"pending":[],"more":0})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
            {R"({"v":18446744073709551615,"device":"d","name":"","at":1,"applied":{},"pending":[],"more":0})", ""},
            {R"([1,"d","",1,{},[],0])", ""},
            {R"([1,"d","",1,{},[]])", "invalid length 6, expected struct Note with 7 elements at line 1 column 18"},
            {R"([1,"d","",1,{},[],0,"x"])", "trailing characters at line 1 column 21"},
            {R"(true)", "invalid type: boolean `true`, expected struct Note at line 1 column 4"},
        },
        [](const char* t) { sync::note_read(t); });

    const auto n = sync::note_read(note + "   ");
    EXPECT_EQ(n.applied, (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 0}}));
    EXPECT_EQ(n.pending, (std::vector<sync::NotePending>{{"card", "c1", -2}}));
    EXPECT_EQ(sync::note_text(n), note);
    EXPECT_EQ(sync::note_read(R"({"more":0,"pending":[],"applied":{},"at":1,"name":"","device":"d","v":2})").v, 2u);

    // Seen wraps a note; its own faults name the struct.
    const sync::Seen seen{9, n};
    EXPECT_EQ(sync::seen_read(sync::seen_text(seen)), seen);
    EXPECT_EQ(sync::seen_text(seen), "{\"seq\":9,\"note\":" + note + "}");
    EXPECT_EQ(test::failure_of([] { sync::seen_read(R"([9])"); }),
              "invalid length 1, expected struct Seen with 2 elements at line 1 column 3");
    EXPECT_EQ(test::failure_of([] { sync::seen_read(R"({"seq":9,"note":{"v":1}})"); }),
              "missing field `device` at line 1 column 23");
}

// A note's marks (each listed change's hash and number) follow "more", where a reader of the
// original record skips them. They go with the leading entries of the pending list, as many as
// there are; a note without the member carries none, and a member that does not read as marks
// of its leading entries carries marks for none.
TEST(NoteRecord, MarksGoWithTheLeadingEntriesOfThePendingList) {
    const std::string plain = R"({"v":1,"device":"d1","name":"","at":1,"applied":{},"pending":[["card","c1",2],["vode","v",3]],"more":0)";
    using Marks = std::vector<sync::NoteMark>;
    const std::pair<std::string, std::optional<Marks>> cases[] = {
        {R"([["h2",7],["h3",9]])", Marks{{"h2", 7}, {"h3", 9}}},
        {R"([["h2",7]])", Marks{{"h2", 7}}},
        {R"([])", Marks{}},
        {R"([["h2",7],["h3",9],["h4",1]])", Marks{}},
        {R"([["h2",7],["h3",-1]])", Marks{}},
        {R"([["h2",7],"h3"])", Marks{}},
        {R"({"h2":7})", Marks{}},
        {R"(null)", std::nullopt},
    };
    for (const auto& [marks, expected] : cases) {
        SCOPED_TRACE(marks);
        const auto n = sync::note_read(plain + ",\"marks\":" + marks + "}    ");
        EXPECT_EQ(n.marks, expected);
        EXPECT_EQ(n.pending.size(), 2u);
    }
    const auto n = sync::note_read(plain + R"(,"marks":[["h2",7]]})");
    EXPECT_EQ(sync::note_text(n), plain + R"(,"marks":[["h2",7]]})");
    const sync::Seen seen{4, n};
    EXPECT_EQ(sync::seen_read(sync::seen_text(seen)), seen);
    // Without the member, as the original record is written and read (in either form).
    sync::Note unmarked = n;
    unmarked.marks.reset();
    EXPECT_EQ(sync::note_text(unmarked), plain + "}");
    EXPECT_EQ(sync::note_read(plain + "}"), unmarked);
    EXPECT_EQ(sync::seen_read(sync::seen_text({4, unmarked})), (sync::Seen{4, unmarked}));
    EXPECT_EQ(sync::note_read(R"([1,"d1","",1,{},[["card","c1",2],["vode","v",3]],0])"), unmarked);
    sync::Note none = n;
    none.marks.emplace();
    EXPECT_EQ(sync::note_text(none), plain + R"(,"marks":[]})");
}

TEST(ItemRecord, OptionalMembersDeltasAndPieces) {
    const std::string entry = kEntry;
    read_table(
        {
            {(R"({"enc":"full","seq":3,"entry":)" + entry + "}").c_str(), ""},
            {(R"({"enc":"full","seq":3,"entry":)" + entry + R"(,"body":null,"times":null,"delta":null,"piece":null})").c_str(), ""},
            {(R"({"enc":"full","seq":3,"entry":)" + entry + R"(,"times":[1]})").c_str(),
             "invalid length 1, expected a tuple of size 2 at line 1 column 167"},
            {(R"({"enc":"full","seq":-3,"entry":)" + entry + "}").c_str(),
             "invalid value: integer `-3`, expected u64 at line 1 column 22"},
            {(R"({"enc":"full","entry":)" + entry + "}").c_str(), "missing field `seq` at line 1 column 148"},
            {(R"(["full",3,)" + entry + "]").c_str(), "invalid length 3, expected struct Item with 7 elements at line 1 column 136"},
            {(R"(["full",3,)" + entry + R"(,{"a":1},[1,2],null,null])").c_str(), ""},
            {(R"({"enc":"delta","seq":3,"entry":)" + entry +
              R"(,"delta":{"base":"h1","head":{"t":1},"start":1,"delete_count":0,"items":[{"x":1}]}})")
                 .c_str(),
             "missing field `len` at line 1 column 238"},
            {(R"({"enc":"full","seq":3,"entry":)" + entry + R"(,"piece":{"i":0,"n":2,"b64":7}})").c_str(),
             "invalid type: integer `7`, expected a string at line 1 column 184"},
            {(R"({"enc":"full","seq":3,"entry":)" + entry + R"(,"body":{"a":1,"a":2}})").c_str(),
             "duplicate field `a` at line 1 column 173"},
        },
        [](const char* t) { sync::item_read(t); });

    // No optional value: exactly the three required members; a null body is no body.
    sync::Item it{"full", 3, card_entry(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(sync::item_text(it), R"({"enc":"full","seq":3,"entry":)" + entry + "}");
    const auto nulled = sync::item_read(R"({"enc":"full","seq":3,"entry":)" + entry + R"(,"body":null})");
    EXPECT_EQ(nulled, it);

    // Every member, round trip; embedded values are written with sorted keys.
    it.body = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
    it.times = std::pair<std::int64_t, std::int64_t>{-1, 2};
    it.delta = sync::Delta{"h1", nlohmann::json::parse(R"({"t":1})"), 1, 2, {nlohmann::json::parse(R"({"m":"x"})")}, 5};
    it.piece = sync::Piece{0, 2, "AAEC"};
    const std::string full = sync::item_text(it);
    EXPECT_NE(full.find(R"("body":{"a":{"b":3,"y":2},"z":1},"times":[-1,2],"delta":{"base":"h1","head":{"t":1},"start":1,)"
                        R"("delete_count":2,"items":[{"m":"x"}],"len":5},"piece":{"i":0,"n":2,"b64":"AAEC"}})"),
              std::string::npos)
        << full;
    EXPECT_EQ(sync::item_read(full), it);
    EXPECT_EQ(test::failure_of([] { sync::delta_read(R"(["b",{},1,2,[]])"); }),
              "invalid length 5, expected struct Delta with 6 elements at line 1 column 15");
    EXPECT_EQ(test::failure_of([] { sync::piece_read(R"({"i":0,"n":1})"); }), "missing field `b64` at line 1 column 13");
}

TEST(PartGenSentRecords, RoundTripsAndFaults) {
    sync::Item it{"full", 3, card_entry(), nlohmann::json{{"a", 1}}, std::nullopt, std::nullopt, std::nullopt};
    const sync::Part part{1, 40, 7, 9, 100, 0, 1, {it}};
    EXPECT_EQ(sync::part_read(sync::part_text(part)), part);
    EXPECT_EQ(sync::part_text_of(sync::Part{1, 40, 7, 9, 100, 0, 1, {}}, {sync::item_text(it), sync::item_text(it)}),
              sync::part_text(sync::Part{1, 40, 7, 9, 100, 0, 1, {it, it}}));
    EXPECT_TRUE(sync::part_text(part).starts_with(R"({"v":1,"gen":40,"from":7,"upto":9,"at":100,"part":0,"parts":1,"items":[{"enc":"full")"));

    const sync::Gen gen{40, {40, 41}, 7, 9, 100, {{"card", "c1", 8}, {"vode", "v", 9}}};
    EXPECT_EQ(sync::gen_text(gen), R"({"gen":40,"seqs":[40,41],"from":7,"upto":9,"at":100,"items":[["card","c1",8],["vode","v",9]]})");
    EXPECT_EQ(sync::gens_read(sync::gens_text({gen, gen})), (std::vector<sync::Gen>{gen, gen}));
    EXPECT_EQ(sync::gens_text({}), "[]");

    const sync::Sent sent{5, "h", 40, {"k1", "k2"}};
    EXPECT_EQ(sync::sent_text(sent), R"({"seq":5,"hash":"h","gen":40,"msgs":["k1","k2"]})");
    EXPECT_EQ(sync::sent_read(R"([5,"h",40,["k1","k2"]])"), sent);

    read_table(
        {
            {R"({"gen":1,"seqs":[],"from":0,"upto":0,"at":0,"items":[["card","c",-1]]})",
             "invalid value: integer `-1`, expected u64 at line 1 column 67"},
            {R"({"gen":1,"seqs":[1,"2"],"from":0,"upto":0,"at":0,"items":[]})",
             "invalid type: string \"2\", expected u64 at line 1 column 22"},
            {R"({"gen":1,"seqs":{},"from":0,"upto":0,"at":0,"items":[]})",
             "invalid type: map, expected a sequence at line 1 column 18"},
            {R"([1,[],0,0,0])", "invalid length 5, expected struct Gen with 6 elements at line 1 column 12"},
        },
        [](const char* t) { sync::gen_read(t); });
    read_table(
        {
            {R"({"v":1,"gen":1,"from":0,"upto":0,"at":0,"part":0,"parts":1,"items":[],"x":1})", ""},
            {R"({"v":1,"gen":1,"from":0,"upto":0,"at":0,"part":0,"items":[]})", "missing field `parts` at line 1 column 60"},
            {R"([1,1,0,0,0,0,1])", "invalid length 7, expected struct Part with 8 elements at line 1 column 15"},
            {R"({"v":1,"gen":1,"from":0,"upto":0,"at":0,"part":0,"parts":1,"items":[{"enc":"full"}]})",
             "missing field `seq` at line 1 column 82"},
        },
        [](const char* t) { sync::part_read(t); });
    read_table({{R"({"seq":5,"hash":"h","gen":40})", "missing field `msgs` at line 1 column 29"},
                {R"([5,"h",40,["k"],1])", "trailing characters at line 1 column 17"}},
               [](const char* t) { sync::sent_read(t); });
}

TEST(RecordJson, DepthLimitCountsTheRecordsOwnLevels) {
    const std::string deep_ok = R"({"seq":1,"hash":"h","gen":1,"msgs":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(test::failure_of([&] { sync::sent_read(deep_ok); }), "");
    const std::string too_deep = R"({"seq":1,"hash":"h","gen":1,"msgs":[],"x":)" + std::string(128, '[') + std::string(128, ']') + "}";
    EXPECT_TRUE(test::failure_of([&] { sync::sent_read(too_deep); }).starts_with("recursion limit exceeded at line 1 column "));
}

TEST(PeerViewRecord, WritesMembersInOrderWithSortedCounts) {
    sync::PeerView p{"d2", "Phone", 9, true, {{"vode", "v1"}}, {{"vode", 2}, {"card", 1}}, 40};
    EXPECT_EQ(sync::peer_views_text({p}),
              R"([{"device":"d2","name":"Phone","at":9,"offline":true,"changed":[["vode","v1"]],"new":{"card":1,"vode":2},"more":40}])");
}

namespace {

sync::Part gen_part(std::uint64_t gen, std::uint64_t index, std::uint64_t parts, std::vector<sync::Item> items, std::uint64_t v = 1) {
    return sync::Part{v, gen, 0, 5, 100, index, parts, std::move(items)};
}

sync::Item seq_item(std::uint64_t seq) {
    sync::Item it{"full", seq, card_entry(), nlohmann::json(seq), std::nullopt, std::nullopt, std::nullopt};
    return it;
}

std::vector<std::uint64_t> seqs_of(const std::vector<sync::NoteGeneration>& gens) {
    std::vector<std::uint64_t> out;
    for (const auto& g : gens)
        for (const auto& it : g.items) out.push_back(it.seq);
    return out;
}

}  // namespace

TEST(PartGroups, OnlyCompleteGenerationsInIndexOrder) {
    struct Case {
        const char* name;
        std::vector<sync::Part> parts;
        std::vector<std::uint64_t> seqs;
    } cases[] = {
        {"0 and 2 of 3", {gen_part(1, 0, 3, {seq_item(1)}), gen_part(1, 2, 3, {seq_item(3)})}, {}},
        {"any arrival order",
         {gen_part(1, 2, 3, {seq_item(3)}), gen_part(1, 0, 3, {seq_item(1)}), gen_part(1, 1, 3, {seq_item(2)})},
         {1, 2, 3}},
        {"a repeated part counts once, first listed kept",
         {gen_part(1, 1, 2, {seq_item(2)}), gen_part(1, 0, 2, {seq_item(1)}), gen_part(1, 1, 2, {seq_item(9)})},
         {1, 2}},
        {"indexes count from 0", {gen_part(1, 1, 2, {seq_item(1)}), gen_part(1, 2, 2, {seq_item(2)})}, {}},
        {"0 parts ignored", {gen_part(1, 0, 0, {seq_item(1)})}, {}},
        {"another version ignored", {gen_part(1, 0, 1, {seq_item(1)}, 2)}, {}},
        {"disagreeing part counts", {gen_part(1, 0, 2, {seq_item(1)}), gen_part(1, 1, 3, {seq_item(2)})}, {}},
        {"generations by ascending gen",
         {gen_part(9, 0, 1, {seq_item(9)}), gen_part(4, 0, 1, {seq_item(4)}), gen_part(6, 0, 2, {seq_item(6)})},
         {4, 9}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seqs_of(sync::complete_generations(c.parts)), c.seqs);
    }
}

TEST(PartGroups, PiecesJoinIntoTheirItem) {
    sync::Item whole = seq_item(7);
    whole.body = nlohmann::json{{"text", std::string(50, 'x')}};
    const std::string text = sync::item_text(whole);
    const std::size_t third = text.size() / 3;
    const std::string slices[] = {text.substr(0, third), text.substr(third, third), text.substr(2 * third)};
    auto piece = [&](std::uint64_t i, std::uint64_t n, std::string_view bytes) {
        sync::Item p{"full", 7, whole.entry, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        p.piece = sync::Piece{i, n, core::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})};
        return p;
    };
    sync::Item damaged = piece(2, 3, "}}");
    damaged.enc = "damaged";
    damaged.piece.reset();
    const sync::Item plain = seq_item(1);
    struct Case {
        const char* name;
        std::vector<sync::Item> in;
        std::vector<sync::Item> out;
    } cases[] = {
        {"0 1 2 of 3", {piece(0, 3, slices[0]), piece(1, 3, slices[1]), piece(2, 3, slices[2])}, {whole}},
        {"0 2 of 3", {piece(0, 3, slices[0]), piece(2, 3, slices[2])}, {}},
        {"a second 0 starts over", {piece(0, 3, "junk"), piece(0, 3, slices[0]), piece(1, 3, slices[1]), piece(2, 3, slices[2])}, {whole}},
        {"a plain item does not break the run",
         {piece(0, 3, slices[0]), plain, piece(1, 3, slices[1]), piece(2, 3, slices[2])},
         {plain, whole}},
        {"another n ends the run", {piece(0, 3, slices[0]), piece(1, 4, slices[1]), piece(2, 3, slices[2])}, {}},
        {"bytes that are no item", {piece(0, 3, "{"), piece(1, 3, "x"), piece(2, 3, "}}")}, {damaged}},
        {"a slice that does not decode still counts",
         {piece(0, 2, slices[0]), [&] { auto p = piece(1, 2, ""); p.piece->b64 = "!!"; return p; }()},
         {[&] { auto d = piece(1, 2, ""); d.piece.reset(); d.enc = "damaged"; d.piece.reset(); return d; }()}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = sync::pieces_join(c.in);
        ASSERT_EQ(got.size(), c.out.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (c.out[i].enc == "damaged") {
                EXPECT_EQ(got[i].enc, "damaged");
                EXPECT_FALSE(got[i].piece);
                EXPECT_FALSE(got[i].body);
            } else {
                EXPECT_EQ(got[i], c.out[i]);
            }
        }
    }
}
