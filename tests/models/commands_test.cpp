// The folder's command bodies match their entries in the command table.
#include <gtest/gtest.h>

#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"
#include "models/commands.hpp"

namespace ovik::models {
namespace {

TEST(ModelCommands, MatchTheirTableEntries) {
    ipc::CommandTable t;
    register_commands(t);
    EXPECT_EQ(ipc::check_against_specs(t), std::vector<std::string>{});
    for (const char* name :
         {"koboldcpp_release", "koboldcpp_download", "koboldcpp_download_cancel", "koboldcpp_installed",
          "koboldcpp_remove", "koboldcpp_start", "koboldcpp_stop", "koboldcpp_status", "koboldcpp_logs",
          "gguf_download", "gguf_download_cancel", "gguf_remove"})
        EXPECT_NE(t.find(name), nullptr) << name;
}

}  // namespace
}  // namespace ovik::models
