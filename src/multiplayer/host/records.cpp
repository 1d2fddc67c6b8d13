/*
 * Turns the host's records into JSON, in declared order for the page and with sorted keys where
 * plain Json is returned.
 */
#include "multiplayer/host/records.hpp"

namespace ovik::multiplayer {

void to_json(OrderedJson& j, const Persona& p) {
    j = OrderedJson{{"name", p.name},
                    {"appearance", p.appearance},
                    {"personality", p.personality},
                    {"dialogue", p.dialogue},
                    {"avatar", p.avatar}};
}

void to_json(OrderedJson& j, const Guest& g) {
    // The nested persona is written by the Persona overload above, which the JSON library finds
    // through the type's namespace.
    j = OrderedJson{{"id", g.id}, {"token_hash", g.token_hash}, {"persona", g.persona}};
}

void to_json(OrderedJson& j, const Invite& i) {
    j = OrderedJson{{"id", i.id}, {"hash", i.hash}, {"expires", i.expires}};
}

void to_json(OrderedJson& j, const TalkMsg& m) {
    j = OrderedJson{{"seq", m.seq}, {"player", m.player}, {"name", m.name}, {"text", m.text}, {"ts", m.ts}};
}

Json persona_json(const Persona& p) {
    return Json{{"name", p.name},
                {"appearance", p.appearance},
                {"personality", p.personality},
                {"dialogue", p.dialogue},
                {"avatar", p.avatar}};
}

OrderedJson talk_json(const TalkMsg& m) {
    return OrderedJson{{"seq", m.seq}, {"player", m.player}, {"name", m.name}, {"text", m.text}, {"ts", m.ts}};
}

// Absent rules become an explicit null, which a reader can tell from rules whose two values are 0.
Json text_rules_json(const std::optional<TextRules>& rules) {
    if (!rules) return nullptr;
    return Json{{"per_hour", rules->per_hour}, {"max_len", rules->max_len}};
}

}  // namespace ovik::multiplayer
