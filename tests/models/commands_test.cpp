// The folder's command bodies match their entries in the command table.
#include <gtest/gtest.h>

#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"
#include "models/commands.hpp"

namespace ovik::models {
namespace {

// Fills a fresh table through register_commands, so the result depends on that one call and on
// nothing left over from another test.
TEST(ModelCommands, MatchTheirTableEntries) {
    ipc::CommandTable t;
    register_commands(t);
    // The check returns a list of texts. Comparing it with an empty list makes a failure print the
    // texts instead of a bare false.
    EXPECT_EQ(ipc::check_against_specs(t), std::vector<std::string>{});
    // Looking the names up one by one catches a command that is no longer registered, and the
    // failure names it.
    for (const char* name :
         {"koboldcpp_release", "koboldcpp_download", "koboldcpp_download_cancel", "koboldcpp_installed",
          "koboldcpp_remove", "koboldcpp_start", "koboldcpp_stop", "koboldcpp_status", "koboldcpp_logs",
          "gguf_download", "gguf_download_cancel", "gguf_remove"})
        EXPECT_NE(t.find(name), nullptr) << name;
}

TEST(ModelCommands, LocalServerCommandsMatchTheirTableEntries) {
    ipc::CommandTable t;
    // Local server commands come from a registration call of their own, so they get a table of
    // their own.
    register_local_commands(t);
    EXPECT_EQ(ipc::check_against_specs(t), std::vector<std::string>{});
    for (const char* name :
         {"local_models_detect", "local_server_start", "local_server_stop", "lmstudio_model", "ollama_model",
          "ollama_pull", "ollama_pull_abort", "ollama_install", "ollama_install_cancel", "ollama_release",
          "hardware_info", "cpu_name", "http_post_json", "http_get_bytes"})
        EXPECT_NE(t.find(name), nullptr) << name;
}

}  // namespace
}  // namespace ovik::models
