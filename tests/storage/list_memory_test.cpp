// Resident size stays flat over many large list answers, each built on whichever pool worker
// takes it, as the program runs them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/heap_bounds.hpp"
#include "core/runtime.hpp"
#include "ipc/command_spec.hpp"
#include "ipc/dispatcher.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/recording_responder.hpp"

using namespace ovik;

namespace ovik::storage {
void register_commands(ipc::CommandTable& t);
}

namespace {

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST(ListMemory, TwentyLargeCardListsKeepTheResidentSizeFlat) {
    core::bound_heap_growth();  // as the program does at start, before any thread
    test::CardLibrary lib;
    // 30k rows with a few hundred bytes of text each: an answer of several MB.
    lib.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
             "INSERT INTO cards (id, name, creator, spec_source, blob_path, tags, notes, created_at, updated_at) "
             "SELECT 'card-' || i, 'Name ' || i, 'Creator ' || (i % 97), 'ovik_card', 'blobs/' || i || '.blob', "
             "'fantasy,sci-fi,tag ' || (i % 13), printf('%.300c', 'n'), i, i FROM n");

    core::Runtime runtime;
    ipc::CommandTable table;
    storage::register_commands(table);
    ipc::StateRegistry states;
    states.manage(lib.db);
    ipc::Dispatcher dispatcher(table, states, runtime);

    auto call = [&] {
        auto r = std::make_shared<test::RecordingResponder>();
        ASSERT_TRUE(dispatcher.dispatch(ipc::Invocation{"card_list", ipc::Json::object(), {}, nullptr, r}));
        r->wait();
        ASSERT_FALSE(r->error) << *r->error;
        ASSERT_EQ(r->value->size(), 30000u);
        ASSERT_GT(r->value->dump().size(), 5'000'000u);
    };
    call();
    const long after_first = resident_kib();
    for (int i = 1; i < 20; ++i) call();
    const long after_twenty = resident_kib();
    EXPECT_LE(after_twenty * 10, after_first * 13) << "after one: " << after_first << " KiB, after 20: " << after_twenty << " KiB";
    runtime.shutdown();
}
