/*
 * Decodes the user's answer from either JSON form into an Answer, matching the word exactly, case
 * included.
 */
#include "extensions/net_answer.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace ovik::extensions {
namespace {

constexpr std::array<std::pair<std::string_view, Answer>, 4> kWords = {{
    {"deny", Answer::Deny},
    {"once", Answer::Once},
    {"always", Answer::Always},
    {"always_all", Answer::AlwaysAll},
}};

Answer from_word(const std::string& word) {
    for (const auto& [w, a] : kWords)
        if (w == word) return a;
    // The message spells out the words itself, so it must change together with kWords.
    throw ipc::DecodeError("unknown variant `" + word + "`, expected one of `deny`, `once`, `always`, `always_all`");
}

}  // namespace

Answer net_answer_decode(const ipc::Json& value) {
    if (value.is_string()) return from_word(value.get<std::string>());
    if (value.is_object()) {
        if (value.size() != 1) throw ipc::DecodeError("invalid value: map, expected map with a single key");
        const auto it = value.begin();
        const Answer answer = from_word(it.key());
        // The word is judged before its value: {"maybe": 1} reports the unknown word, {"deny": 1}
        // the wrong type.
        if (!it.value().is_null()) ipc::type_mismatch(it.value(), "unit");
        return answer;
    }
    ipc::type_mismatch(value, "string or map");
}

}  // namespace ovik::extensions
