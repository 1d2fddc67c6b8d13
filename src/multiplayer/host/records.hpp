/*
 * Defines the multiplayer host's plain data records and, for those that arrive as JSON, the tables
 * that tell the decoder how to read them. Each Record lists its fields in order with a kind:
 * required, defaulted or optional. That list drives both input forms, so a struct and its Record
 * must change together. The writers declared in between are separate code, and a new field has to
 * be added to them by hand.
 */
#pragma once
// The records the multiplayer host reads from the page and from guests, and writes back.
// Readers take an object by key (unknown keys ignored) or an array in field order.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/record_decode.hpp"

namespace ovik::multiplayer {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Only the name is required on input; the other fields may be left out. Decoding checks shape
// alone, while limits on length and picture are applied by mp_persona_sanitize.
struct Persona {
    std::string name;
    std::string appearance;
    std::string personality;
    std::vector<std::string> dialogue;
    std::string avatar;
};

struct Guest {
    std::string id;
    // Holds a hash, not the token itself, and is written out with the guest, so a record that was
    // written can be read back.
    std::string token_hash;
    Persona persona;
};

// Written and read with the same three fields, so an invite survives a round trip through the
// page.
struct Invite {
    std::string id;
    std::string hash;
    std::uint64_t expires = 0;
};

// Has neither a Record nor a writer here, so it cannot be decoded from JSON with what this header
// offers.
struct JoinOffer {
    std::string id;
    std::string name;
    std::string avatar;
    std::string ip;
    std::string invite_id;
    Persona persona;
};

struct TextRules {
    std::uint64_t per_hour = 0;
    std::uint64_t max_len = 0;
};

// Travels as a two-element array, not as an object; see its ArgDecoder below.
struct SheetRow {
    std::string label;
    std::string value;
};

struct TablePlayer {
    std::string id;
    std::string name;
    // Nothing means no avatar was given, which is distinct from an empty string.
    std::optional<std::string> avatar;
    bool host = false;
    bool online = false;
    // Nothing means no sheet was given, while an empty list is a sheet without rows.
    std::optional<std::vector<SheetRow>> sheet;
};

// Only `players` and `order` must be present on input. The flags, lists and mode fall back to
// false or empty, and the optional fields stay unset.
struct Table {
    std::vector<TablePlayer> players;
    std::vector<std::string> order;
    std::optional<std::string> current;
    std::optional<std::uint64_t> deadline;
    std::vector<std::string> passed;
    std::vector<std::string> wrote;
    std::string mode;
    bool copy = false;
    bool lend = false;
    // Unset differs from rules holding zeros: text_rules_json writes the first as null and the
    // second as an object.
    std::optional<TextRules> texting;
    std::vector<std::string> open;
};

struct TalkMsg {
    std::uint64_t seq = 0;
    std::string player;
    std::string name;
    std::string text;
    std::uint64_t ts = 0;
};

struct VoteStart {
    std::string id;
    std::string proposer;
    std::string by;
    std::string label;
};

// `id` is required, while `owner` may be missing and then stays unset instead of becoming an empty
// string.
struct OfferGate {
    std::string id;
    std::optional<std::string> owner;
};

struct RelayArgs {
    std::string token;
    std::string key;
};

// Guest bodies of the JSON routes.
struct TurnBody {
    std::string text;
    bool pass = false;
    std::string id;
    std::string to;
};
struct TypingBody {
    bool typing = false;
    std::string place;
};
struct SayBody {
    std::string text;
    std::string id;
};
// `yes` is false when the body leaves it out, so {"vote": "a"} decodes as a no.
struct VoteBody {
    std::string vote;
    bool yes = false;
    std::string id;
};
struct DraftBody {
    std::string hint;
};
// The one guest body here with required fields: both the secret and the persona must be there, and
// the persona in turn needs its name.
struct JoinBody {
    std::string secret;
    Persona persona;
};

// Writers in the records' declared order (returned as records to the page).
void to_json(OrderedJson& j, const Persona& p);
void to_json(OrderedJson& j, const Guest& g);
void to_json(OrderedJson& j, const Invite& i);
void to_json(OrderedJson& j, const TalkMsg& m);
// The same values as sorted-key JSON (inside guests' messages and page events).
Json persona_json(const Persona& p);
// Returns the object by value, with the same members in the same order as the TalkMsg writer, for
// use inside a larger message.
OrderedJson talk_json(const TalkMsg& m);
Json text_rules_json(const std::optional<TextRules>& rules);

}  // namespace ovik::multiplayer

namespace ovik::ipc {

// The key is the member's own name turned into text, so renaming a member in a struct also renames
// it on the wire.
#define OVIK_MP_FIELD(kind, R, f) field::kind(#f, &multiplayer::R::f)

// The order of `fields` is the order of the array form: name first, avatar last. Moving an entry
// changes what an array means, while the object form does not notice.
template <>
struct Record<multiplayer::Persona> {
    static constexpr std::string_view name = "Persona";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, Persona, name),     OVIK_MP_FIELD(defaulted, Persona, appearance),
        OVIK_MP_FIELD(defaulted, Persona, personality), OVIK_MP_FIELD(defaulted, Persona, dialogue),
        OVIK_MP_FIELD(defaulted, Persona, avatar),
    };
};

// All three are required, so a guest without a token hash is refused instead of being read with an
// empty one.
template <>
struct Record<multiplayer::Guest> {
    static constexpr std::string_view name = "Guest";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, Guest, id),
        OVIK_MP_FIELD(required, Guest, token_hash),
        OVIK_MP_FIELD(required, Guest, persona),
    };
};

// `expires` is required although the struct starts it at 0, so a missing expiry is an error and
// not an invite expiring at 0.
template <>
struct Record<multiplayer::Invite> {
    static constexpr std::string_view name = "Invite";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, Invite, id),
        OVIK_MP_FIELD(required, Invite, hash),
        OVIK_MP_FIELD(required, Invite, expires),
    };
};

// ["HP", "12"] gives label "HP" and value "12". Both elements must decode as strings, so a number
// has to be sent as text.
template <>
struct ArgDecoder<multiplayer::SheetRow> {
    static multiplayer::SheetRow decode(const Json& j) {
        if (!j.is_array()) type_mismatch(j, "a tuple of size 2");
        // Must come before the indexing below, because reading a const JSON array past its end is
        // undefined. Three elements give "invalid length 3, expected a tuple of size 2".
        if (j.size() != 2) throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected a tuple of size 2");
        return {ArgDecoder<std::string>::decode(j[0]), ArgDecoder<std::string>::decode(j[1])};
    }
};

// Both fields may be left out, so an empty object decodes to rules with two zeros, not to absent
// rules.
template <>
struct Record<multiplayer::TextRules> {
    static constexpr std::string_view name = "TextRules";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, TextRules, per_hour),
        OVIK_MP_FIELD(defaulted, TextRules, max_len),
    };
};

template <>
struct Record<multiplayer::TablePlayer> {
    static constexpr std::string_view name = "TablePlayer";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, TablePlayer, id),      OVIK_MP_FIELD(required, TablePlayer, name),
        OVIK_MP_FIELD(optional, TablePlayer, avatar),  OVIK_MP_FIELD(defaulted, TablePlayer, host),
        OVIK_MP_FIELD(defaulted, TablePlayer, online), OVIK_MP_FIELD(optional, TablePlayer, sheet),
    };
};

// The players, their sheets and the texting rules are decoded by their own entries above, so an
// error in one row fails the whole table.
template <>
struct Record<multiplayer::Table> {
    static constexpr std::string_view name = "Table";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, Table, players),  OVIK_MP_FIELD(required, Table, order),
        OVIK_MP_FIELD(optional, Table, current),  OVIK_MP_FIELD(optional, Table, deadline),
        OVIK_MP_FIELD(defaulted, Table, passed),  OVIK_MP_FIELD(defaulted, Table, wrote),
        OVIK_MP_FIELD(defaulted, Table, mode),    OVIK_MP_FIELD(defaulted, Table, copy),
        OVIK_MP_FIELD(defaulted, Table, lend),    OVIK_MP_FIELD(optional, Table, texting),
        OVIK_MP_FIELD(defaulted, Table, open),
    };
};

// `seq` and `ts` may be missing and then read as 0; the sender and the text may not.
template <>
struct Record<multiplayer::TalkMsg> {
    static constexpr std::string_view name = "TalkMsg";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, TalkMsg, seq), OVIK_MP_FIELD(required, TalkMsg, player),
        OVIK_MP_FIELD(required, TalkMsg, name), OVIK_MP_FIELD(required, TalkMsg, text),
        OVIK_MP_FIELD(defaulted, TalkMsg, ts),
    };
};

// All four are required; an entry lacking its label is refused like one lacking its id.
template <>
struct Record<multiplayer::VoteStart> {
    static constexpr std::string_view name = "VoteStart";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, VoteStart, id), OVIK_MP_FIELD(required, VoteStart, proposer),
        OVIK_MP_FIELD(required, VoteStart, by), OVIK_MP_FIELD(required, VoteStart, label),
    };
};

template <>
struct Record<multiplayer::OfferGate> {
    static constexpr std::string_view name = "OfferGate";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, OfferGate, id),
        OVIK_MP_FIELD(optional, OfferGate, owner),
    };
};

// Both are required, so a relay start never decodes with half of its arguments.
template <>
struct Record<multiplayer::RelayArgs> {
    static constexpr std::string_view name = "RelayArgs";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, RelayArgs, token),
        OVIK_MP_FIELD(required, RelayArgs, key),
    };
};

// An empty object is valid here and gives no text and no pass, so successful decoding does not
// show that a turn holds anything.
template <>
struct Record<multiplayer::TurnBody> {
    static constexpr std::string_view name = "TurnBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, TurnBody, text), OVIK_MP_FIELD(defaulted, TurnBody, pass),
        OVIK_MP_FIELD(defaulted, TurnBody, id),   OVIK_MP_FIELD(defaulted, TurnBody, to),
    };
};

template <>
struct Record<multiplayer::TypingBody> {
    static constexpr std::string_view name = "TypingBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, TypingBody, typing),
        OVIK_MP_FIELD(defaulted, TypingBody, place),
    };
};

// An empty or missing text also decodes.
template <>
struct Record<multiplayer::SayBody> {
    static constexpr std::string_view name = "SayBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, SayBody, text),
        OVIK_MP_FIELD(defaulted, SayBody, id),
    };
};

template <>
struct Record<multiplayer::VoteBody> {
    static constexpr std::string_view name = "VoteBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(defaulted, VoteBody, vote),
        OVIK_MP_FIELD(defaulted, VoteBody, yes),
        OVIK_MP_FIELD(defaulted, VoteBody, id),
    };
};

// The trailing tuple has one element, so the array form is a single hint.
template <>
struct Record<multiplayer::DraftBody> {
    static constexpr std::string_view name = "DraftBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{OVIK_MP_FIELD(defaulted, DraftBody, hint)};
};

// The persona is decoded through its own Record, so a join fails on a missing name before any
// sanitizing.
template <>
struct Record<multiplayer::JoinBody> {
    static constexpr std::string_view name = "JoinBody";
    static constexpr bool positional = true;
    static constexpr auto fields = std::tuple{
        OVIK_MP_FIELD(required, JoinBody, secret),
        OVIK_MP_FIELD(required, JoinBody, persona),
    };
};

#undef OVIK_MP_FIELD

}  // namespace ovik::ipc
