// The supervisor against planted interpreters (shell scripts): crash and stop exits, the
// generation rule, the clips, and that closing leaves no server behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "media/images_dir.hpp"
#include "support.hpp"
#include "support/proc_stat.hpp"
#include "vault/vault.hpp"

namespace ovik::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::process_alive;
using test::put_file;


struct Supervisor : test::EngineFixture {
    // The variant's interpreter is `script`; its markers are in place.
    void plant_script(Variant v, const std::string& script) {
        // Markers first, then the script, then the execute bit, without which the planted file
        // could not be started as a program.
        plant(v);
        put_file(paths.python(v), "#!/bin/sh\n" + script);
        fs::permissions(paths.python(v), fs::perms::owner_all);
    }
    // Each call asks the engine for a new status, so it can be polled inside eventually.
    std::string phase() { return server()["phase"].get<std::string>(); }
    std::vector<std::string> log() { return engine->logs("server"); }
    // What a failed wait shows: the status and the server's output.
    std::string seen() { return engine->status().dump() + " " + nlohmann::json(log()).dump(); }
};

TEST_F(Supervisor, ACrashKeepsItsCodeAndTheRunsValues) {
    // The script echoes its environment token and its arguments, so the log shows how the engine
    // launched it. Exit code 3 is arbitrary but must come back unchanged.
    plant_script(Variant::Original, "echo 'QEL-STATUS listening 1'\necho \"token=$QEL_CHATTERBOX_TOKEN args=$*\"\nexit 3\n");
    const auto started = engine->start("original", "bf16", 5);
    EXPECT_EQ(started["phase"], "starting");
    const std::string token = started["token"];
    // 64 lowercase hex digits, which is 32 bytes written out.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return phase() == "crashed"; })) << seen();
    const auto srv = server();
    EXPECT_EQ(srv["exitCode"], 3);
    // The values of the ended run stay in the status after the crash; they are not cleared with
    // the process.
    EXPECT_EQ(srv["token"], token);
    EXPECT_EQ(srv["variant"], "original");
    EXPECT_EQ(srv["dtype"], "bf16");
    // The exit may be seen before the pipes are read to their end.
    ASSERT_TRUE(eventually([&] { return log().size() == 2; }));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "QEL-STATUS listening 1");
    // The token reaches the child through its environment, never its command line.
    EXPECT_EQ(lines[1].find("token=" + token + " args=-I -u "), 0u) << lines[1];
    // The expected copy starts at offset 6, right after "token=". Searching from offset 10 skips
    // that one and finds a second copy anywhere in the arguments.
    EXPECT_EQ(lines[1].find(token, 10), std::string::npos);
    EXPECT_EQ(test::file_text(paths.server_script()), std::string(server_script_text()));
}

TEST_F(Supervisor, StopEndsTheGroupAndASecondStartIsRefusedWhileItRuns) {
    // The shell waits on a background sleep, so the run has two processes and does not end by
    // itself.
    plant_script(Variant::Flash, "echo 'QEL-STATUS listening 1'\nsleep 60 &\nwait\n");
    engine->start("flash", "fp32", 0);
    // The phase turns ready on the listening line, so the second start below meets a server that
    // is already up.
    ASSERT_TRUE(eventually([&] { return phase() == "ready"; })) << seen();
    EXPECT_EQ(test::failure_of([&] { engine->start("flash", "fp32", 0); }), "running");
    engine->stop();
    ASSERT_TRUE(eventually([&] { return phase() == "stopped"; })) << seen();
    // 137 is 128 + 9, the usual code for a process ended by SIGKILL. After a requested stop the
    // phase is "stopped" even though the code is not zero, unlike the crash above.
    EXPECT_EQ(server()["exitCode"], 137);
    engine->stop();  // stopping a stopped server does nothing
    EXPECT_EQ(phase(), "stopped");
}

TEST_F(Supervisor, APreviousRunsLateLinesChangeNothing) {
    // The first run leaves a writer outside its group that prints after the restart.
    plant_script(Variant::Original,
                 "if [ ! -f \"$HF_HOME/second\" ]; then touch \"$HF_HOME/second\"; "
                 "setsid sh -c 'sleep 1; echo QEL-STATUS error from the old run' & exit 4; fi\n"
                 "echo 'QEL-STATUS listening 1'\nexec sleep 60\n");
    // The script's touch needs this folder. Without it the marker file would never appear, and the
    // second run would take the crash branch again.
    fs::create_directories(paths.hf());
    engine->start("original", "fp32", 0);
    ASSERT_TRUE(eventually([&] { return phase() == "crashed"; })) << seen();
    engine->start("original", "fp32", 0);
    ASSERT_TRUE(eventually([&] { return phase() == "ready"; })) << seen();
    // The old writer prints about one second after the first run began, so 1.5 seconds after the
    // restart its line has been written. Had it been accepted, the log would hold two lines and
    // the status an error.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log(), std::vector<std::string>{"QEL-STATUS listening 1"});
    EXPECT_FALSE(server().contains("error"));
    EXPECT_EQ(phase(), "ready");
}

TEST_F(Supervisor, AClipIsReadOnceKeptPrivateAndGoneWhenTheServerEnds) {
    media::ImagesDir images;
    vault::Vault vault;
    const fs::path store = dir / "images";
    images.set(store.string());
    // The stored file ends in .img whatever its content; the extension passed to clip names only
    // the written copy.
    put_file(store / "asset_v-1.img", "RIFF voice");
    plant_script(Variant::Original, "echo 'QEL-STATUS listening 1'\nexec sleep 60\n");
    engine->start("original", "fp32", 0);

    const std::string path = loop.run(engine->clip(images, vault, "asset_v-1", "wav"));
    EXPECT_EQ(path, (paths.clips() / "asset_v-1.wav").string());
    EXPECT_EQ(test::file_text(path), "RIFF voice");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The clip is readable and
    // writable by its owner alone, and the folder can be entered by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(paths.clips().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Once written, the clip is not read from the store again.
    fs::remove(store / "asset_v-1.img");
    EXPECT_EQ(loop.run(engine->clip(images, vault, "asset_v-1", "wav")), path);
    // Reuse goes by key and extension together: no mp3 copy was written and the source is now
    // gone, so this fails although the wav copy exists.
    EXPECT_EQ(test::failure_of([&] { loop.run(engine->clip(images, vault, "asset_v-1", "mp3")); }), "missing");
    // Nothing after the prefix, a slash, a wrong prefix, an unlisted extension, and 65 characters
    // after the prefix. Each gives "invalid" and not "missing", so a bad name is told apart from
    // an absent file.
    for (const auto& [key, ext] : std::vector<std::pair<std::string, std::string>>{
             {"asset_", "wav"}, {"asset_a/b", "wav"}, {"image_abc", "wav"}, {"asset_abc", "ogg"},
             {"asset_" + std::string(65, 'a'), "wav"}}) {
        SCOPED_TRACE(key + "." + ext);
        EXPECT_EQ(test::failure_of([&] { loop.run(engine->clip(images, vault, key, ext)); }), "invalid");
    }
    engine->stop();
    ASSERT_TRUE(eventually([&] { return phase() == "stopped"; })) << seen();
    // Checked without a wait, so the folder must be gone by the time the phase reads "stopped".
    EXPECT_FALSE(fs::exists(paths.clips()));
}

TEST_F(Supervisor, ClosingTheProgramLeavesNoServer) {
    plant_script(Variant::Original, "echo 'QEL-STATUS listening 1'\nsleep 60 &\necho child $!\nwait\n");
    engine->start("original", "fp32", 0);
    // Waits for two lines and not for the ready phase, since the process id is printed after the
    // listening line.
    ASSERT_TRUE(eventually([&] { return log().size() == 2; }));
    // Drops the six characters of "child ", so "child 4321" gives 4321.
    const std::uint32_t grandchild = std::stoul(log()[1].substr(6));
    // Proves the sleep was running, so that its absence after shutdown means something. It is a
    // child of the shell, and ending the shell alone would leave it behind.
    ASSERT_TRUE(process_alive(grandchild));
    engine->shutdown();
    EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
    EXPECT_TRUE(eventually([&] { return phase() == "stopped"; }));
}

}  // namespace
}  // namespace ovik::voice
