#include "core/json_strict.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"

namespace ovik::core {
namespace {

using Json = nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<Json>;

// nlohmann's own tree builder, with the two checks in front of it. The parser is iterative, so
// refusing the level past the limit before it is built keeps every later walk bounded.
class StrictSax {
public:
    StrictSax(Json& out, int max_depth) : dom_(out, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }

    bool start_object(std::size_t n) {
        enter();
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        if (!keys_.back().insert(k).second) throw Error("duplicate key \"" + k + "\"");
        return dom_.key(k);
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        enter();
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string what = e.what();
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw Error(what);
    }

private:
    void enter() {
        if (++depth_ > max_depth_) throw Error("recursion limit exceeded");
    }

    DomBuilder dom_;
    int max_depth_;
    int depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
};

}  // namespace

Json json_read_strict(std::string_view text, int max_depth) {
    // The library's reader takes a NUL byte outside a string as the end of the text.
    if (text.find('\0') != std::string_view::npos) throw Error("unexpected NUL byte in JSON text");
    Json out;
    StrictSax sax(out, max_depth);
    Json::sax_parse(text.begin(), text.end(), &sax);
    return out;
}

}  // namespace ovik::core
