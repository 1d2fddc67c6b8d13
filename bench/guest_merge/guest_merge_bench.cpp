// The guest's merge of the host's views: 1,000 events of a 200-message view (one full view, then
// deltas that rewrite the last message and add one, with a table-chat line each) through
// merge_view, against nlohmann parsing the same texts, both measured here (floor: at most 3x);
// and, for scale, against parsing the whole views merge_view gives.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "multiplayer/guest/guest_merge.hpp"

namespace {

using Json = nlohmann::json;

Json message(int idx) {
    return {{"idx", idx}, {"role", idx % 2 ? "assistant" : "user"}, {"html", "<p>" + std::string(300, 'a' + idx % 26) + "</p>"},
            {"name", "Mira"}};
}

std::vector<std::string> events() {
    std::vector<std::string> out;
    Json full{{"view", {{"round", 1}, {"players", Json::array()}, {"messages", Json::array()}}}, {"talk", Json::array()}};
    for (int i = 0; i < 200; ++i) full["view"]["messages"].push_back(message(i));
    out.push_back(full.dump());
    int last = 199;
    for (int e = 1; e < 1000; ++e) {
        ++last;
        Json delta{{"view", {{"round", 1 + e}, {"players", Json::array()}}},
                   {"talk", Json::array({{{"seq", e}, {"player", "p1"}, {"text", "line " + std::to_string(e)}}})},
                   {"msgs", {{"base", last - 199}, {"from", last - 1}, {"items", Json::array({message(last - 1), message(last)})}}}};
        out.push_back(delta.dump());
    }
    return out;
}

}  // namespace

int main() {
    const auto texts = events();
    constexpr int kReps = 5;
    double merge_ms = 0, parse_ms = 0, whole_ms = 0;
    std::vector<std::string> wholes;
    {
        ovik::multiplayer::MergeState state;
        for (const auto& t : texts) wholes.push_back(ovik::multiplayer::merge_view(state, t).value_or("{}"));
    }
    std::size_t sink = 0;
    for (int r = 0; r < kReps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        ovik::multiplayer::MergeState state;
        for (const auto& t : texts) {
            auto v = ovik::multiplayer::merge_view(state, t);
            sink += v ? v->size() : 0;
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (const auto& t : texts) sink += Json::parse(t).size();
        const auto t2 = std::chrono::steady_clock::now();
        for (const auto& t : wholes) sink += Json::parse(t).size();
        const auto t3 = std::chrono::steady_clock::now();
        whole_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
        merge_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        parse_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    std::printf("merge_view over %zu events: %.2f ms, nlohmann parse: %.2f ms, ratio: %.2f (floor 3) [%zu]\n", texts.size(),
                merge_ms / kReps, parse_ms / kReps, merge_ms / parse_ms, sink % 10);
    // For scale: the page parsing the whole views it receives.
    std::printf("nlohmann parse of the %zu whole views: %.2f ms, ratio: %.2f\n", wholes.size(), whole_ms / kReps, merge_ms / whole_ms);
    return merge_ms / parse_ms <= 3 ? 0 : 1;
}
