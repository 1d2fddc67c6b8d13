#pragma once
// The records by which devices tell each other what changed: the change note, the parts that
// carry changed items (with deltas of chats and pieces of large items), and the bookkeeping this
// device keeps of what it posted, sent and read. Writers emit compact JSON with the members in
// their fixed order, optional members left out; readers take any member order, skip unknown
// members, accept the positional array form and name each fault with its place in the text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/apply/apply_types.hpp"
#include "sync/ledger/entry.hpp"
#include "sync/notes/record_json.hpp"

namespace ovik::sync {

// One changed item a note announces: sync kind, item id, ledger version.
struct NotePending {
    std::string kind;
    std::string id;
    std::int64_t ver = 0;
    bool operator==(const NotePending&) const = default;
};

// What a listed change is beyond its number: the version's content hash, so a reader can tell
// whether it holds that version or one made from it, and the change seq, so a reader that holds
// everything listed can say so without fetching the parts.
struct NoteMark {
    std::string hash;
    std::uint64_t seq = 0;
    bool operator==(const NoteMark&) const = default;
};

struct Note {
    std::uint64_t v = 1;
    std::string device;
    std::string name;
    std::int64_t at = 0;
    std::map<std::string, std::uint64_t> applied;  // other device -> change seq applied here
    std::vector<NotePending> pending;
    std::uint64_t more = 0;  // changed items left out of `pending`
    // The member "marks" after "more", which readers of the original record skip: one mark per
    // leading entry of `pending`, in its order, as many as the note's size class leaves room for
    // (the entries after them carry none). None when the note was written without the member,
    // as the original record is: its entries name versions by number alone. A member that does
    // not read as such marks counts as carrying none.
    std::optional<std::vector<NoteMark>> marks;
    bool operator==(const Note&) const = default;
};

// The last note read from one other device, and the seq of the record that carried it.
struct Seen {
    std::uint64_t seq = 0;
    Note note;
    bool operator==(const Seen&) const = default;
};

// One item of a generation: sync kind, item id, the change seq carried.
struct GenItem {
    std::string kind;
    std::string id;
    std::uint64_t seq = 0;
    bool operator==(const GenItem&) const = default;
};

// One generation of this device's changes as posted; also the shape of the last posted note's
// bookkeeping (its seq in `gen`, its time in `at`).
struct Gen {
    std::uint64_t gen = 0;
    std::vector<std::uint64_t> seqs;  // part record seqs, in posting order
    std::uint64_t from = 0;           // covers change seqs above `from` ...
    std::uint64_t upto = 0;           // ... up to and including `upto`
    std::int64_t at = 0;
    std::vector<GenItem> items;
    bool operator==(const Gen&) const = default;
};

// A chat body's change as one splice of its `messages` against a version the receiver holds.
struct Delta {
    std::string base;  // ledger hash of that version
    nlohmann::json head;  // the new body without `messages`
    std::uint64_t start = 0;
    std::uint64_t delete_count = 0;
    std::vector<nlohmann::json> items;  // messages inserted at `start`
    std::uint64_t len = 0;  // messages of the new body
    bool operator==(const Delta&) const = default;
};

// Slice `i` of `n` of the JSON text of an item too large for one part.
struct Piece {
    std::uint64_t i = 0;
    std::uint64_t n = 0;
    std::string b64;
    bool operator==(const Piece&) const = default;
};

struct Item {
    std::string enc;  // "full", "delta", or "damaged" for pieces that did not join
    std::uint64_t seq = 0;
    Entry entry;
    std::optional<nlohmann::json> body;  // never JSON null: that reads as no body
    std::optional<std::pair<std::int64_t, std::int64_t>> times;
    std::optional<Delta> delta;
    std::optional<Piece> piece;
    // As the members "standing" and "bases" after the original record's, which its readers
    // skip: the versions that stand beside the entry on the sending device, with their bodies,
    // and the merge bases its joins of them read (apply_types.hpp).
    std::vector<Version> standing;
    std::vector<MergeBase> bases;
    bool operator==(const Item&) const = default;
};

struct Part {
    std::uint64_t v = 1;
    std::uint64_t gen = 0;
    std::uint64_t from = 0;
    std::uint64_t upto = 0;
    std::int64_t at = 0;
    std::uint64_t part = 0;
    std::uint64_t parts = 0;
    std::vector<Item> items;
    bool operator==(const Part&) const = default;
};

// What this device last put into a generation of one chat: the base of its next delta.
struct Sent {
    std::uint64_t seq = 0;
    std::string hash;
    std::uint64_t gen = 0;
    std::vector<std::string> msgs;  // message keys, in order
    bool operator==(const Sent&) const = default;
};

// What one other device has that this vault lacks; written only.
struct PeerView {
    std::string device;
    std::string name;
    std::int64_t at = 0;
    bool offline = false;
    std::vector<std::pair<std::string, std::string>> changed;
    std::map<std::string, std::uint64_t> fresh;  // "new": kind -> items lacking here
    std::uint64_t more = 0;
    bool operator==(const PeerView&) const = default;
};

std::string note_text(const Note& n);
std::string seen_text(const Seen& s);
std::string gen_text(const Gen& g);
std::string gens_text(const std::vector<Gen>& gens);
std::string item_text(const Item& it);
// The members "standing" and "bases" as an item writes them, each led by a comma (nothing when
// both are empty), for a record that carries them the same way (a live push).
std::string item_standing_text(const std::vector<Version>& standing, const std::vector<MergeBase>& bases);
std::string part_text(const Part& p);
// The same text with the items given as their texts (item_text), `p.items` not used.
std::string part_text_of(const Part& p, const std::vector<std::string>& item_texts);
std::string sent_text(const Sent& s);
std::string peer_views_text(const std::vector<PeerView>& views);

// Each fails with core::Error: the fault and its place.
Note note_read(std::string_view text);
Seen seen_read(std::string_view text);
Gen gen_read(std::string_view text);
std::vector<Gen> gens_read(std::string_view text);
Item item_read(std::string_view text);
Part part_read(std::string_view text);
// An item's "standing" and "bases" members read out of its value, their bodies moved out (none
// where absent or any element is not of the form item_text writes), before the record's reader,
// which skips the members, takes the rest.
void item_standing_take(nlohmann::json& item, std::vector<Version>& standing, std::vector<MergeBase>& bases);
Sent sent_read(std::string_view text);
Delta delta_read(std::string_view text);
Piece piece_read(std::string_view text);

// A message's key: the first 24 hex digits of its content hash.
std::string message_key(const nlohmann::json& message);

}  // namespace ovik::sync

// The fields of each record as its readers take them (the writers put them in the same order).
// Every record reads from an object or, by position, from an array holding every field.
namespace ovik::ipc {

template <>
struct Record<sync::NotePending> {
    using P = sync::NotePending;
    static constexpr std::string_view name = "NotePending";
    static constexpr Form form = Form::Tuple;
    static constexpr auto fields = std::tuple{
        field::required("kind", &P::kind),
        field::required("id", &P::id),
        field::required("ver", &P::ver),
    };
};

template <>
struct Record<sync::Note> {
    using N = sync::Note;
    static constexpr std::string_view name = "Note";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("v", &N::v),
        field::required("device", &N::device),
        field::required("name", &N::name),
        field::required("at", &N::at),
        field::required("applied", &N::applied),
        field::required("pending", &N::pending),
        field::required("more", &N::more),
    };
};

template <>
struct Record<sync::Seen> {
    using S = sync::Seen;
    static constexpr std::string_view name = "Seen";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("seq", &S::seq),
        field::required("note", &S::note),
    };
};

template <>
struct Record<sync::GenItem> {
    using G = sync::GenItem;
    static constexpr std::string_view name = "GenItem";
    static constexpr Form form = Form::Tuple;
    static constexpr auto fields = std::tuple{
        field::required("kind", &G::kind),
        field::required("id", &G::id),
        field::required("seq", &G::seq),
    };
};

template <>
struct Record<sync::Gen> {
    using G = sync::Gen;
    static constexpr std::string_view name = "Gen";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("gen", &G::gen),
        field::required("seqs", &G::seqs),
        field::required("from", &G::from),
        field::required("upto", &G::upto),
        field::required("at", &G::at),
        field::required("items", &G::items),
    };
};

template <>
struct Record<sync::Delta> {
    using D = sync::Delta;
    static constexpr std::string_view name = "Delta";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("base", &D::base),
        field::required("head", &D::head),
        field::required("start", &D::start),
        field::required("delete_count", &D::delete_count),
        field::required("items", &D::items),
        field::required("len", &D::len),
    };
};

template <>
struct Record<sync::Piece> {
    using P = sync::Piece;
    static constexpr std::string_view name = "Piece";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("i", &P::i),
        field::required("n", &P::n),
        field::required("b64", &P::b64),
    };
};

template <>
struct Record<sync::Item> {
    using I = sync::Item;
    static constexpr std::string_view name = "Item";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("enc", &I::enc),
        field::required("seq", &I::seq),
        field::required("entry", &I::entry),
        field::nullable("body", &I::body),
        field::nullable("times", &I::times),
        field::nullable("delta", &I::delta),
        field::nullable("piece", &I::piece),
    };
};

template <>
struct Record<sync::Part> {
    using P = sync::Part;
    static constexpr std::string_view name = "Part";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("v", &P::v),
        field::required("gen", &P::gen),
        field::required("from", &P::from),
        field::required("upto", &P::upto),
        field::required("at", &P::at),
        field::required("part", &P::part),
        field::required("parts", &P::parts),
        field::required("items", &P::items),
    };
};

template <>
struct Record<sync::Sent> {
    using S = sync::Sent;
    static constexpr std::string_view name = "Sent";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        field::required("seq", &S::seq),
        field::required("hash", &S::hash),
        field::required("gen", &S::gen),
        field::required("msgs", &S::msgs),
    };
};

}  // namespace ovik::ipc
