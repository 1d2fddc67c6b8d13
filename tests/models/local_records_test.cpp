// The detection records: how each server's listing is read from its text (and refused where the
// strict reader refuses it), the loaded context, the loopback rule and the record's key order.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "models/local_apps/local_model_records.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

// Goes through ordered_json because plain nlohmann::json sorts its keys: there "bytes" would come
// before "id". With the written order kept, one string comparison checks the values, the key order
// and which keys were left out.
std::string dump(const std::vector<LocalModel>& list) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& m : list) j.push_back(m);
    return j.dump();
}

// Returns a value, so it can use EXPECT but not ASSERT. A refused text is reported with its
// content and then stands as an empty list, so the caller fails on its comparison instead of
// reading an empty result.
std::vector<LocalModel> tags_of(std::string_view text) {
    auto models = ollama_tags_read(text);
    EXPECT_TRUE(models) << text;
    return models.value_or(std::vector<LocalModel>{});
}

TEST(LocalRecords, OllamaEntriesLookUpTheirLoadedInstance) {
    // An entry needs a text name, so the one named 7 is dropped. A size that is negative, text or
    // fractional costs the entry only its "bytes": b, c and d stay in the list without it.
    const char* tags = R"({"models":[{"name":"a:1","size":10},{"name":7},{"name":"b","size":-3},
        {"name":"c","size":"12"},{"name":"d","size":1.5}]})";
    // Two loaded entries carry the name a:1 and the first one counts, so the context is 4096 and
    // not 1. The entry x matches no listed model and must not add one.
    const Json ps = Json::parse(R"({"models":[{"name":"x"},{"name":"a:1","context_length":4096,"size_vram":99},
        {"name":"a:1","context_length":1}]})");
    auto models = tags_of(tags);
    // Changes the list in place, so the listing has to be read first.
    ollama_mark_loaded(models, ps);
    EXPECT_EQ(dump(models), R"([{"id":"a:1","name":"a:1","bytes":10,"loaded":"a:1","context":4096,"vram":99},)"
                            R"({"id":"b","name":"b"},{"id":"c","name":"c"},{"id":"d","name":"d"}])");
    // Reading alone leaves "loaded" out; only the marking step sets it.
    EXPECT_EQ(dump(tags_of(tags)).find("loaded"), std::string::npos);
    // A `models` that is an object gives an empty list and is not a refusal.
    EXPECT_EQ(dump(tags_of(R"({"models":{}})")), "[]");
}

TEST(LocalRecords, LmStudioNativeAndOpenAiShapedListings) {
    const auto read = [](std::string_view text) {
        auto listing = lmstudio_listing_read(text);
        EXPECT_TRUE(listing) << text;
        return listing.value_or(LmStudioListing{});
    };
    // Each entry covers one rule. The embedding model and the entry without a key are dropped, and
    // a missing display name falls back to the key. Only the first loaded instance is looked at:
    // for "odd" that is 7, so the instance "second" behind it is not used. For "flat" the instance
    // id is kept, but a config that is no object gives no context.
    const auto native = read(R"({"models":[
        {"type":"llm","key":"qwen","display_name":"Qwen 3","size_bytes":5,"max_context_length":32768,
         "loaded_instances":[{"id":"qwen:2","config":{"context_length":8192}}]},
        {"type":"embedding","key":"nomic"},
        {"type":"llm","key":"bare","loaded_instances":[]},
        {"type":"llm","display_name":"no key"},
        {"type":"llm","key":"odd","loaded_instances":[7,{"id":"second"}]},
        {"type":"llm","key":"flat","loaded_instances":[{"id":"flat:1","config":4096}]}]})");
    EXPECT_TRUE(native.has_models);
    EXPECT_EQ(dump(native.models),
              R"([{"id":"qwen","name":"Qwen 3","bytes":5,"maxContext":32768,"loaded":"qwen:2","context":8192},)"
              R"({"id":"bare","name":"bare"},{"id":"odd","name":"odd"},{"id":"flat","name":"flat","loaded":"flat:1"}])");
    // This shape has no instance list: the state "loaded" makes the model's own id the loaded one.
    // The type is checked before the state, so the embeddings entry is dropped although it is
    // loaded. The maximum length fills only maxContext, not context.
    const auto v0 = read(R"({"data":[{"id":"m1","type":"llm","state":"loaded","max_context_length":4096},
        {"id":"m2","type":"vlm","state":"not-loaded"},{"id":"e","type":"embeddings","state":"loaded"}]})");
    EXPECT_FALSE(v0.has_models);
    EXPECT_EQ(dump(v0.models), R"([{"id":"m1","name":"m1","maxContext":4096,"loaded":"m1"},{"id":"m2","name":"m2"}])");
    // Well-formed text of an unknown shape is accepted with an empty list; refusal is kept for
    // text that the strict reader rejects.
    const auto other = read(R"({"other":1})");
    EXPECT_FALSE(other.has_models);
    EXPECT_EQ(dump(other.models), "[]");
    // A `models` that is no array still counts as the native listing's, and `data` is read.
    const auto both = read(R"({"models":5,"data":[{"id":"m","type":"llm"}]})");
    EXPECT_TRUE(both.has_models);
    EXPECT_EQ(dump(both.models), R"([{"id":"m","name":"m"}])");
}

// Read from the text, a listing is refused exactly where the strict reader refuses it, and
// otherwise gives what that reader's document holds.
TEST(LocalRecords, ListingsAreReadAsTheStrictReaderReadsThem) {
    // The brackets balance, so the nesting depth is the only thing that can get this text refused.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    // The second member is the expected dump, or null where the text must be refused. The texts
    // are std::string because one holds a zero byte, at which a plain char pointer would end. The
    // sizes probe the limit of 64 bits: 18446744073709551615 is kept, one more loses its "bytes",
    // and so do 1e3 and 10.0 although they are whole numbers.
    const std::vector<std::pair<std::string, const char*>> cases = {
        // refused, however far from the fields read
        {R"({"models":[{"name":"a","name":"b"}]})", nullptr},
        {R"({"models":[],"models":[]})", nullptr},
        {R"({"models":[{"name":"a","x":{"k":1,"k":2}}]})", nullptr},
        {R"({"models":[],"x":)" + deep + "}", nullptr},
        {std::string(R"({"models":[{"name":"a)") + '\0' + R"("}]})", nullptr},
        {R"({"models":[]} x)", nullptr},
        {R"({"models":[{"name":"a",}]})", nullptr},
        {R"({"models":[{"name":"\ud800"}]})", nullptr},
        {R"({"models":[{"size":1e999}]})", nullptr},
        {"{\"models\":[{\"name\":\"\xC3\"}]}", nullptr},
        {"", nullptr},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", nullptr},
        // taken
        {"\xEF\xBB\xBF{\"models\":[{\"name\":\"a\"}]}", R"([{"id":"a","name":"a"}])"},
        {R"([{"name":"a"}])", "[]"},
        {R"({"models":null})", "[]"},
        {R"({ "models" : [ { "name" : "a" , "size" : 5 } , 7 , [ ] , { } , "b" ] } )", R"([{"id":"a","name":"a","bytes":5}])"},
        {R"({"mod\u0065ls":[{"n\u0061me":"a\"b\u00e9\\","size":-0}]})", R"([{"id":"a\"bé\\","name":"a\"bé\\","bytes":0}])"},
        {R"({"models":[{"digest":"}]\"{[","name":"x","extra":{"name":"inner","list":[{"size":1}]}}]})", R"([{"id":"x","name":"x"}])"},
        {R"({"models":[{"name":"m","size":18446744073709551615}]})", R"([{"id":"m","name":"m","bytes":18446744073709551615}])"},
        {R"({"models":[{"name":"m","size":18446744073709551616},{"name":"n","size":1e3},{"name":"o","size":10.0},)"
         R"({"name":"p","size":-1},{"name":"q","size":true},{"name":"r","size":null},{"name":"s","size":[1]}]})",
         R"([{"id":"m","name":"m"},{"id":"n","name":"n"},{"id":"o","name":"o"},{"id":"p","name":"p"},)"
         R"({"id":"q","name":"q"},{"id":"r","name":"r"},{"id":"s","name":"s"}])"},
    };
    for (const auto& [text, want] : cases) {
        const auto models = ollama_tags_read(text);
        // Acceptance is compared with the strict reader itself, not just with the table, so a
        // change in that reader's rules shows up here.
        EXPECT_EQ(models.has_value(), !core::json_read_strict_or_discarded(text).is_discarded()) << text;
        // The LM Studio reader gets the same texts and must accept and refuse the same ones; what
        // it lists is not compared.
        EXPECT_EQ(lmstudio_listing_read(text).has_value(), models.has_value()) << text;
        // The null test comes first because a string must not be compared with a null char
        // pointer.
        if (want) EXPECT_EQ(models ? dump(*models) : "refused", want) << text;
        else EXPECT_FALSE(models) << text;
    }
}

// A length of 0 counts as unknown and is skipped; taken as a number it would win over 4096 in the
// second case. With no positive length left, the result is empty and not 0.
TEST(LocalRecords, OllamaContextIsTheSmallestPositive) {
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {R"({"models":[{"context_length":8192},{"context_length":4096}]})", 4096},
        {R"({"models":[{"context_length":0},{"context_length":4096}]})", 4096},
        {R"({"models":[{"context_length":0}]})", std::nullopt},
        {R"({"models":[]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [ps, want] : cases) EXPECT_EQ(ollama_loaded_context(Json::parse(ps)), want) << ps;
}

TEST(LocalRecords, LoopbackUrls) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://localhost:1234/v1/", true}, {"https://LOCALHOST/v1", true}, {" http://127.0.0.1:5001 ", true},
        {"http://127.9.8.7/", true},         {"http://[::1]:8080/v1", true}, {"https://api.example.com/v1", false},
        {"http://10.0.0.2:1234", false},     {"ftp://127.0.0.1/", false},    {"localhost:1234", false},
        {"not a url", false},                {"http://128.0.0.1", false},    {"http://[::2]/", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(is_loopback_url(url), want) << url;
}

TEST(LocalRecords, TheRecordWritesItsKeysInOrderAndLeavesAbsentOnesOut) {
    LocalModels r;
    // In a default record, false flags and empty lists are still written; only the unset version
    // and context are missing.
    EXPECT_EQ(nlohmann::ordered_json(r).dump(),
              R"({"os":"linux","lmstudio":{"installed":false,"running":false},)"
              R"("ollama":{"installed":false,"running":false},"koboldcpp":{"installed":false,"running":false},)"
              R"("silent":[],"lmstudioCli":false,"ollamaService":false,"ollamaBundled":false,)"
              R"("lmstudioModels":[],"ollamaModels":[]})");
    r.ollama_version = "0.12.3";
    r.ollama_context = 4096;
    const std::string s = nlohmann::ordered_json(r).dump();
    // Searching for one unbroken piece also proves the place of the two optional keys: after
    // "koboldcpp" and before "silent".
    EXPECT_NE(s.find(R"("koboldcpp":{"installed":false,"running":false},"ollamaVersion":"0.12.3","ollamaContext":4096,"silent")"),
              std::string::npos);
}

}  // namespace
}  // namespace ovik::models
