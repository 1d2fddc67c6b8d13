/*
 * Holds the plain structs of the snapshot together with the specializations that teach the IPC
 * decoder to fill them from JSON. Record<RemoteVode> maps keys to members; its message list goes
 * through the vector specialization to remote_msgs_read, which decodes each element by
 * Record<RemoteMsg>. Pairs and members have hand-written decoders that check shape and length
 * themselves. The specializations must be visible before code that instantiates these decoders, so
 * they live beside the structs.
 */
#pragma once
// The chat snapshot the page publishes to the phone view and to multiplayer guests, and its
// readers (an object by key, or an array in field order).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ipc/record_decode.hpp"

namespace ovik::remote {

// The optional members keep "not given" apart from an empty value: `text` can be unset or an empty
// string.
struct RemoteMsg {
    std::uint64_t idx = 0;
    std::string role;
    std::string html;
    std::optional<std::string> avatar;
    std::optional<std::string> name;
    std::optional<std::string> text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> swipe;
    std::optional<std::string> image;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size;
};

struct RemoteMember {
    std::string id;
    std::string name;
};

// `suggestions` and `members` can likewise be unset or an empty list, which are different states
// for a reader.
struct RemoteVode {
    bool open = false;
    std::string title;
    bool busy = false;
    std::vector<RemoteMsg> messages;
    std::string draft;
    std::optional<std::string> avatar;
    std::optional<std::string> speaker;
    std::string streaming;
    bool waiting = false;
    std::string notice;
    std::optional<std::vector<std::string>> suggestions;
    bool suggesting = false;
    std::optional<std::vector<RemoteMember>> members;
};

// The messages of a JSON array, in order; the first element's error otherwise.
std::vector<RemoteMsg> remote_msgs_read(const nlohmann::json& elements);

}  // namespace ovik::remote

namespace ovik::ipc {

// A pair is a JSON array of exactly two elements.
template <class A, class B>
struct ArgDecoder<std::pair<A, B>> {
    // [3, 5] gives {3, 5}, while [3] fails with "invalid length 1". The array check comes first
    // because size() also answers for other JSON kinds, such as 1 for a number.
    static std::pair<A, B> decode(const Json& j) {
        if (!j.is_array()) type_mismatch(j, "a tuple of size 2");
        if (j.size() != 2) throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
        return {ArgDecoder<A>::decode(j[0]), ArgDecoder<B>::decode(j[1])};
    }
};

template <>
struct Record<remote::RemoteMsg> {
    static constexpr std::string_view name = "RemoteMsg";
    // Positional input is accepted, so the order of the tuple below is the array layout: index 0
    // is `idx`, index 1 is `role`. Moving an entry changes what existing arrays mean; new ones
    // belong at the end.
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("idx", &remote::RemoteMsg::idx),
        field::required("role", &remote::RemoteMsg::role),
        field::required("html", &remote::RemoteMsg::html),
        field::optional("avatar", &remote::RemoteMsg::avatar),
        field::optional("name", &remote::RemoteMsg::name),
        field::optional("text", &remote::RemoteMsg::text),
        field::optional("swipe", &remote::RemoteMsg::swipe),
        field::optional("image", &remote::RemoteMsg::image),
        field::optional("image_size", &remote::RemoteMsg::image_size),
    };
};

template <>
struct ArgDecoder<remote::RemoteMember> {
    // Takes either [id, name] or an object with both keys; other keys are ignored. `id` is looked
    // up first, so an empty object reports that one as missing. The record_errors helpers must not
    // return, because the iterators are dereferenced afterwards.
    static remote::RemoteMember decode(const Json& j) {
        if (j.is_array() && j.size() != 2)
            throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected struct RemoteMember with 2 elements");
        if (j.is_array()) return {ArgDecoder<std::string>::decode(j[0]), ArgDecoder<std::string>::decode(j[1])};
        if (!j.is_object()) record_errors::not_a_record(j, "RemoteMember");
        auto it = j.find("id");
        if (it == j.end()) record_errors::missing_field("id");
        auto nt = j.find("name");
        if (nt == j.end()) record_errors::missing_field("name");
        return {ArgDecoder<std::string>::decode(*it), ArgDecoder<std::string>::decode(*nt)};
    }
};

template <>
struct ArgDecoder<std::vector<remote::RemoteMsg>> {
    // The array check matters because iterating a JSON object would walk its values, and null
    // would pass as an empty list.
    static std::vector<remote::RemoteMsg> decode(const Json& j) {
        if (!j.is_array()) type_mismatch(j, "a sequence");
        return remote::remote_msgs_read(j);
    }
};

// Every entry ties a JSON key to its member by pointer, so a renamed member leaves the key
// untouched. A member added to the struct is not read until it has an entry here.
template <>
struct Record<remote::RemoteVode> {
    static constexpr std::string_view name = "RemoteVode";
    static constexpr auto fields = std::tuple{
        field::required("open", &remote::RemoteVode::open),
        field::required("title", &remote::RemoteVode::title),
        field::required("busy", &remote::RemoteVode::busy),
        field::required("messages", &remote::RemoteVode::messages),
        field::defaulted("draft", &remote::RemoteVode::draft),
        field::optional("avatar", &remote::RemoteVode::avatar),
        field::optional("speaker", &remote::RemoteVode::speaker),
        field::required("streaming", &remote::RemoteVode::streaming),
        field::defaulted("waiting", &remote::RemoteVode::waiting),
        field::defaulted("notice", &remote::RemoteVode::notice),
        field::optional("suggestions", &remote::RemoteVode::suggestions),
        field::defaulted("suggesting", &remote::RemoteVode::suggesting),
        field::optional("members", &remote::RemoteVode::members),
    };
};

}  // namespace ovik::ipc
