/*
 * Parses the embedded tab-separated table into specs on first use and compares registered command
 * bodies with it. Lookups and the check share that one parsed list, which is not changed
 * afterwards, so pointers into it stay valid.
 */
#include "ipc/command_spec.hpp"

#include <sstream>

namespace ovik::ipc {

extern const char* const kCommandsTsv;  // generated from commands.tsv

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    // getline yields no item after a final separator, so the empty last column is added by hand:
    // "a", tab, "b", tab gives three items.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::vector<CommandSpec> parse() {
    std::vector<CommandSpec> out;
    std::istringstream in(kCommandsTsv);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto cols = split(line, '\t');
        // Pads short rows so the indexing below stays in bounds. The third column must still start
        // with a number, or std::stoi throws.
        cols.resize(5);
        CommandSpec spec{cols[0], cols[1] == "sync" ? Mode::Sync : Mode::Async, std::stoi(cols[2]), {}, false};
        if (cols[3] == "<raw bytes>") {
            spec.raw_bytes = true;
        } else {
            // "path mode?" gives a required path and an optional mode, in that order; empty items
            // from doubled spaces are skipped.
            for (auto& key : split(cols[3], ' ')) {
                if (key.empty()) continue;
                const bool optional = key.back() == '?';
                if (optional) key.pop_back();
                spec.keys.push_back(ArgKey{key, optional});
            }
        }
        out.push_back(std::move(spec));
    }
    return out;
}

}  // namespace

const std::vector<CommandSpec>& command_specs() {
    static const std::vector<CommandSpec> specs = parse();
    return specs;
}

const CommandSpec* find_spec(std::string_view name) {
    for (const auto& s : command_specs())
        if (s.name == name) return &s;
    return nullptr;
}

// Walks the registered bodies, so a table row without a body is not reported.
std::vector<std::string> check_against_specs(const CommandTable& table) {
    std::vector<std::string> problems;
    for (const CommandEntry* e : table.entries()) {
        const CommandSpec* spec = find_spec(e->name);
        if (spec == nullptr) {
            problems.push_back(e->name + ": not in the command table");
            continue;
        }
        if (spec->mode != e->mode) problems.push_back(e->name + ": mode differs");
        if (spec->keys.size() != e->keys.size()) {
            problems.push_back(e->name + ": argument keys differ");
            // The loop below indexes both key lists with one counter, so lists of different length
            // must not reach it.
            continue;
        }
        // Compared by position: two swapped keys give two problems.
        for (std::size_t i = 0; i < e->keys.size(); ++i) {
            if (spec->keys[i].name != e->keys[i].name || spec->keys[i].optional != e->keys[i].optional)
                problems.push_back(e->name + ": key " + std::to_string(i) + " differs (" + e->keys[i].name + ")");
        }
    }
    return problems;
}

}  // namespace ovik::ipc
