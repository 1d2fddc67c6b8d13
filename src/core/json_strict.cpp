#include "core/json_strict.hpp"

#include <string>
#include <vector>

#include "core/error.hpp"

namespace ovik::core {
namespace {

// Builds the tree with the two checks: a repeated key is found in the object being built (no
// set of seen keys to allocate), and the level past the limit is refused before it is built.
// The parser is iterative, so every later walk stays bounded.
template <class Json>
class StrictSax {
public:
    StrictSax(Json& out, int max_depth, JsonRepeats repeats) : root_(out), max_depth_(max_depth), repeats_(repeats) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(typename Json::number_integer_t v) { return put(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return put(v); }
    bool number_float(typename Json::number_float_t v, const typename Json::string_t&) { return put(v); }
    // The reader's token text is cleared before its next use, so it can be taken.
    bool string(typename Json::string_t& v) { return put(std::move(v)); }
    bool binary(typename Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        enter();
        open_.push_back(place(Json::object()));
        return true;
    }
    bool key(typename Json::string_t& k) {
        auto& members = open_.back()->template get_ref<typename Json::object_t&>();
        auto [it, fresh] = members.emplace(std::move(k), Json());
        if (!fresh) {
            if (repeats_ == JsonRepeats::Refuse) throw JsonDuplicateKey(it->first);
            it->second = Json();
        }
        member_ = &it->second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        enter();
        open_.push_back(place(Json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        --depth_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw Error(what);
    }

private:
    void enter() {
        if (json_too_deep(++depth_, max_depth_)) throw Error("recursion limit exceeded");
    }
    // Where a new value goes: the root, the end of the open array, or the member just named.
    template <class V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            auto& items = top.template get_ref<typename Json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    Json& root_;
    int max_depth_;
    JsonRepeats repeats_;
    std::size_t depth_ = 0;
    std::vector<Json*> open_;  // the arrays and objects being filled, innermost last
    Json* member_ = nullptr;
};

template <class Json>
Json read_strict(std::string_view text, int max_depth, JsonRepeats repeats) {
    // The library's reader takes a NUL byte outside a string as the end of the text.
    if (json_has_nul(text)) throw Error("unexpected NUL byte in JSON text");
    Json out;
    StrictSax<Json> sax(out, max_depth, repeats);
    Json::sax_parse(text.begin(), text.end(), &sax);
    return out;
}

}  // namespace

nlohmann::json json_read_strict(std::string_view text, int max_depth) {
    return read_strict<nlohmann::json>(text, max_depth, JsonRepeats::Refuse);
}

nlohmann::json json_read_strict(std::string_view text, JsonRepeats repeats, int max_depth) {
    return read_strict<nlohmann::json>(text, max_depth, repeats);
}

nlohmann::ordered_json json_read_strict_ordered(std::string_view text, JsonRepeats repeats, int max_depth) {
    return read_strict<nlohmann::ordered_json>(text, max_depth, repeats);
}

nlohmann::json json_read_strict_or_discarded(std::string_view text, JsonRepeats repeats, int max_depth) {
    try {
        return read_strict<nlohmann::json>(text, max_depth, repeats);
    } catch (const Error&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

}  // namespace ovik::core
