// spell_suggest through the real program's bridge, against hunspell opening en_US and
// suggesting for the same word in this process. Prints the two medians and their ratio
// (goal: at most 1.2).
#include <hunspell.h>

#include <cstdio>

#include "support/p50.hpp"
#include "support/program.hpp"
#include "support/scratch_dir.hpp"

int main() {
    ovik::test::ScratchDir home;
    ovik::test::Running app(home.path(), {"LANG=en_US.UTF-8"});
    auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    const ovik::test::Json args = {{"word", "helo"}};
    const auto [bridge, direct] = ovik::bench::interleaved_p50(
        30, [&] { page->invoke("spell_suggest", args, std::chrono::seconds(60)); },
        [] {
            Hunhandle* h = Hunspell_create("/usr/share/hunspell/en_US.aff", "/usr/share/hunspell/en_US.dic");
            char** list = nullptr;
            if (Hunspell_spell(h, "helo") == 0) {
                const int n = Hunspell_suggest(h, &list, "helo");
                Hunspell_free_list(h, &list, n);
            }
            Hunspell_destroy(h);
        });
    std::printf("spell_suggest p50: %.2f ms, hunspell: %.2f ms, ratio: %.3f (goal <= 1.2)\n", bridge, direct,
                bridge / direct);
    return 0;
}
