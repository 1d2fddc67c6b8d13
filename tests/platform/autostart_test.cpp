// The desktop entries: the login entry written with the program and --hidden, quoted by the
// Desktop Entry rules, removed when switched off and off when the desktop marked it Hidden; the
// link entry of the qelchat scheme.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/autostart.hpp"
#include "platform/link_scheme.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;

// Two layers of escaping apply. Quoting puts a backslash before a quote, dollar or backslash, and
// the entry's string rules then double each backslash, so one backslash in a path ends up as four.
// A percent sign is doubled because a single one starts a field code such as %u.
TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
    struct Case {
        std::string arg, exec;
    } cases[] = {
        {"/usr/bin/qel-vevu", "/usr/bin/qel-vevu"},
        {"/opt/Qel Vevu/qel", "\"/opt/Qel Vevu/qel\""},
        {"/a/100%/b", "/a/100%%/b"},
        {"/a/\"q\"", "\"/a/\\\\\"q\\\\\"\""},
        {"/a/$HOME", "\"/a/\\\\$HOME\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_arg(c.arg), c.exec) << c.arg;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
    test::TempFolder dir;
    const platform::Autostart autostart(dir.path(), "/opt/Qel Vevu/qel");
    EXPECT_FALSE(autostart.enabled());
    autostart.enable();
    EXPECT_TRUE(autostart.enabled());
    const std::string entry = test::read_file(autostart.entry_path().string());
    // The suffix is doubled because the application's id itself ends in .desktop.
    EXPECT_EQ(autostart.entry_path(), std::filesystem::path(dir.path()) / "autostart" / "vode.qel.desktop.desktop");
    EXPECT_NE(entry.find("\nExec=\"/opt/Qel Vevu/qel\" --hidden\n"), std::string::npos) << entry;
    // The file still exists here, so enabled() has to read its content and not just look for it.
    test::write_file(autostart.entry_path().string(), entry + "Hidden=true\n");
    EXPECT_FALSE(autostart.enabled());
    // Disabling also removes an entry that already counts as off because of its Hidden line.
    autostart.disable();
    EXPECT_FALSE(std::filesystem::exists(autostart.entry_path()));
    autostart.disable();  // nothing to remove is no failure
}

TEST(LinkScheme, TheEntryOpensQelchatLinksAndIsWrittenOnlyWhenItDiffers) {
    test::TempFolder dir;
    EXPECT_EQ(platform::link_scheme_entry("/opt/Qel Vevu/qel"),
              "[Desktop Entry]\nType=Application\nName=Qel Vevu\nExec=\"/opt/Qel Vevu/qel\" %u\nTerminal=false\n"
              "NoDisplay=true\nMimeType=x-scheme-handler/qelchat;\n");
    // The result tells whether the file was written: true for a new entry, false for the same
    // program again, true once the path has changed.
    EXPECT_TRUE(platform::write_link_scheme_entry(dir.path(), "/usr/bin/qel"));
    EXPECT_FALSE(platform::write_link_scheme_entry(dir.path(), "/usr/bin/qel"));
    EXPECT_TRUE(platform::write_link_scheme_entry(dir.path(), "/usr/local/bin/qel"));
    // This entry has the same file name as the login entry but lies directly in the given folder,
    // not under autostart.
    EXPECT_EQ(test::read_file(dir / "vode.qel.desktop.desktop"), platform::link_scheme_entry("/usr/local/bin/qel"));
}
