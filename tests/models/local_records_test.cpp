// The detection records: how each server's list entries map, the loaded context, the
// loopback rule and the record's key order.
#include <gtest/gtest.h>

#include "models/local_apps/local_model_records.hpp"

namespace ovik::models {
namespace {

using Json = nlohmann::json;

std::string dump(const std::vector<LocalModel>& list) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& m : list) j.push_back(m);
    return j.dump();
}

TEST(LocalRecords, OllamaEntriesLookUpTheirLoadedInstance) {
    const Json tags = Json::parse(R"({"models":[{"name":"a:1","size":10},{"name":7},{"name":"b","size":-3},
        {"name":"c","size":"12"},{"name":"d","size":1.5}]})");
    const Json ps = Json::parse(R"({"models":[{"name":"x"},{"name":"a:1","context_length":4096,"size_vram":99},
        {"name":"a:1","context_length":1}]})");
    EXPECT_EQ(dump(ollama_list(tags, &ps)),
              R"([{"id":"a:1","name":"a:1","bytes":10,"loaded":"a:1","context":4096,"vram":99},)"
              R"({"id":"b","name":"b"},{"id":"c","name":"c"},{"id":"d","name":"d"}])");
    EXPECT_EQ(dump(ollama_list(tags, nullptr)).find("loaded"), std::string::npos);
    EXPECT_EQ(dump(ollama_list(Json::parse(R"({"models":{}})"), nullptr)), "[]");
}

TEST(LocalRecords, LmStudioNativeAndOpenAiShapedListings) {
    const Json native = Json::parse(R"({"models":[
        {"type":"llm","key":"qwen","display_name":"Qwen 3","size_bytes":5,"max_context_length":32768,
         "loaded_instances":[{"id":"qwen:2","config":{"context_length":8192}}]},
        {"type":"embedding","key":"nomic"},
        {"type":"llm","key":"bare","loaded_instances":[]},
        {"type":"llm","display_name":"no key"}]})");
    EXPECT_EQ(dump(lmstudio_models_from(native)),
              R"([{"id":"qwen","name":"Qwen 3","bytes":5,"maxContext":32768,"loaded":"qwen:2","context":8192},)"
              R"({"id":"bare","name":"bare"}])");
    const Json v0 = Json::parse(R"({"data":[{"id":"m1","type":"llm","state":"loaded","max_context_length":4096},
        {"id":"m2","type":"vlm","state":"not-loaded"},{"id":"e","type":"embeddings","state":"loaded"}]})");
    EXPECT_EQ(dump(lmstudio_models_from(v0)),
              R"([{"id":"m1","name":"m1","maxContext":4096,"loaded":"m1"},{"id":"m2","name":"m2"}])");
    EXPECT_EQ(dump(lmstudio_models_from(Json::parse(R"({"other":1})"))), "[]");
}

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
    EXPECT_EQ(nlohmann::ordered_json(r).dump(),
              R"({"os":"linux","lmstudio":{"installed":false,"running":false},)"
              R"("ollama":{"installed":false,"running":false},"koboldcpp":{"installed":false,"running":false},)"
              R"("silent":[],"lmstudioCli":false,"ollamaService":false,"ollamaBundled":false,)"
              R"("lmstudioModels":[],"ollamaModels":[]})");
    r.ollama_version = "0.12.3";
    r.ollama_context = 4096;
    const std::string s = nlohmann::ordered_json(r).dump();
    EXPECT_NE(s.find(R"("koboldcpp":{"installed":false,"running":false},"ollamaVersion":"0.12.3","ollamaContext":4096,"silent")"),
              std::string::npos);
}

}  // namespace
}  // namespace ovik::models
