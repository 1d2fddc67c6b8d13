#pragma once
// The page's calls that two-device tests make over and over: saving a card by name, reading a
// card's name and a picture back, and a picture whose bytes do not compress.
#include <chrono>
#include <cstddef>
#include <random>
#include <string>

#include "core/base64.hpp"
#include "support/bridge_client.hpp"
#include "support/program.hpp"

namespace ovik::test {

inline void card_save_named(BridgeClient& page, const std::string& id, const std::string& name) {
    const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}};
    ok(page.invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, std::chrono::seconds(30)));
}

// The card's name here, or "" while it is not.
inline std::string card_name_of(BridgeClient& page, const std::string& id) {
    const auto r = page.invoke("card_load", {{"id", id}}, std::chrono::seconds(30));
    if (!r.ok) return "";
    const Json doc = r.value.is_string() ? Json::parse(r.value.get<std::string>()) : r.value;
    return doc.is_object() && doc.contains("data") ? doc["data"].value("name", "") : "";
}

// The picture as a data URI, or "" while it is not here.
inline std::string picture_of(BridgeClient& page, const std::string& key) {
    const auto r = page.invoke("image_get", {{"key", key}, {"mime", "image/png"}}, std::chrono::seconds(30));
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
}

// Bytes that do not compress, so their size is what travels.
inline std::string noise_picture_uri(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xff);
    return "data:image/png;base64," + core::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace ovik::test
