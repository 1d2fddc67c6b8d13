// Prints how many of the interface's commands have a built body, then the unbuilt ones with -v.
#include <cstdio>
#include <cstring>

#include "app/app.hpp"
#include "ipc/command_spec.hpp"

int main(int argc, char** argv) {
    ovik::ipc::CommandTable table;
    ovik::app::register_all_commands(table);
    const auto& specs = ovik::ipc::command_specs();
    std::size_t built = 0;
    for (const auto& s : specs) built += table.find(s.name) != nullptr;
    std::printf("%zu / %zu\n", built, specs.size());
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0)
        for (const auto& s : specs)
            if (!table.find(s.name)) std::printf("  unbuilt: %s\n", s.name.c_str());
    return 0;
}
