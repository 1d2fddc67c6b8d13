// What the installer left on disk: the info record and the removal of one variant, with real
// links inside and outside the model hub.
#include <gtest/gtest.h>

#include "support.hpp"

namespace ovik::voice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::put_file;

struct Files : test::EngineFixture {
    fs::path outside = dir / "outside";

    // A variant with its weights marker and a hub folder whose file links to a blob.
    void weights(Variant v) {
        put_file(paths.weights_marker(v));
        const fs::path model = paths.hub() / variant_model_folder(v);
        put_file(model / "blobs" / "b1", "weights");
        fs::create_directories(model / "snapshots" / "s");
        fs::create_symlink(model / "blobs" / "b1", model / "snapshots" / "s" / "model.safetensors");
    }
    void env(Variant v) {
        put_file(paths.env_marker(v));
        put_file(paths.venv(v) / "pyvenv.cfg");
    }
    std::string remove(const std::string& what) {
        try {
            loop.run(engine->remove(what));
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    bool has(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
};

TEST_F(Files, InfoOnAFreshInstallation) {
    const auto info = loop.run(engine->info());
    EXPECT_EQ(info["supported"], true);
    EXPECT_EQ(info["root"], paths.root.string());
    EXPECT_TRUE(info.contains("freeBytes"));
    EXPECT_EQ(info["variants"].dump(),
              R"([{"variant":"original","envInstalled":false,"weights":false},)"
              R"({"variant":"turbo","envInstalled":false,"weights":false},)"
              R"({"variant":"flash","envInstalled":false,"weights":false}])");
    EXPECT_EQ(info["hasWeights"], false);
    EXPECT_EQ(info["hasFiles"], false);
    std::vector<std::string> members;
    for (auto it = info.begin(); it != info.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"supported", "root", "freeBytes", "variants", "hasWeights", "hasFiles"}));
}

TEST_F(Files, VariantStatesFollowTheMarkers) {
    env(Variant::Original);
    weights(Variant::Turbo);
    EXPECT_EQ(variant_states(paths).dump(),
              R"([{"variant":"original","envInstalled":true,"weights":false},)"
              R"({"variant":"turbo","envInstalled":true,"weights":true},)"
              R"({"variant":"flash","envInstalled":false,"weights":false}])");
    const auto info = loop.run(engine->info());
    EXPECT_EQ(info["hasWeights"], true);
    EXPECT_EQ(info["hasFiles"], true);
}

TEST_F(Files, RemovalKeepsWhatAnotherVariantNeeds) {
    env(Variant::Original);
    weights(Variant::Original);
    weights(Variant::Turbo);
    EXPECT_EQ(remove("original"), "");
    EXPECT_FALSE(has(paths.weights_marker(Variant::Original)));
    EXPECT_FALSE(has(paths.hub() / variant_model_folder(Variant::Original)));
    EXPECT_TRUE(has(paths.env_marker(Variant::Original)));  // turbo still needs "tts"
    EXPECT_TRUE(has(paths.weights_marker(Variant::Turbo)));
    EXPECT_TRUE(has(paths.hub() / variant_model_folder(Variant::Turbo) / "blobs" / "b1"));
    // Now nothing else needs the environment: it goes with turbo's weights.
    EXPECT_EQ(remove("turbo"), "");
    EXPECT_FALSE(has(paths.env_dir(Variant::Turbo)));
    EXPECT_TRUE(has(paths.hub()));
    EXPECT_EQ(remove("turbo"), "outside");
}

TEST_F(Files, RefusalsLeaveEverythingInPlace) {
    EXPECT_EQ(remove("flash"), "outside");  // never installed
    EXPECT_EQ(remove("all"), "outside");
    env(Variant::Flash);
    weights(Variant::Flash);
    env(Variant::Original);
    weights(Variant::Original);
    put_file(paths.python(Variant::Turbo), "#!/bin/sh\necho 'QEL-STATUS listening 1'\nexec sleep 60\n");
    fs::permissions(paths.python(Variant::Turbo), fs::perms::owner_all);
    put_file(paths.weights_marker(Variant::Turbo));
    engine->start("turbo", "fp32", 0);
    // The server runs turbo: original's weights may go while turbo keeps the environment ...
    EXPECT_EQ(remove("original"), "");
    EXPECT_TRUE(has(paths.env_marker(Variant::Original)));
    // ... but not when the environment would go with them.
    weights(Variant::Original);
    fs::remove(paths.weights_marker(Variant::Turbo));
    EXPECT_EQ(remove("original"), "inuse");
    EXPECT_TRUE(has(paths.weights_marker(Variant::Original)));
    EXPECT_EQ(remove("flash"), "");  // another environment
    engine->stop();
}

TEST_F(Files, LinksAreFollowedOnlyInsideTheHub) {
    weights(Variant::Flash);
    const fs::path model = paths.hub() / variant_model_folder(Variant::Flash);
    put_file(outside / "precious", "keep");
    fs::create_symlink(outside / "precious", model / "snapshots" / "s" / "escape");
    // Another variant's folder that is a link to a folder outside the hub is left alone.
    put_file(outside / "turbo-files" / "t", "keep too");
    fs::create_directories(paths.hub());
    fs::create_symlink(outside / "turbo-files", paths.hub() / variant_model_folder(Variant::Turbo));
    put_file(paths.weights_marker(Variant::Turbo));
    EXPECT_EQ(remove("flash"), "");
    EXPECT_FALSE(has(model));
    EXPECT_EQ(test::file_text(outside / "precious"), "keep");
    EXPECT_EQ(remove("turbo"), "");  // only the marker goes
    EXPECT_FALSE(has(paths.weights_marker(Variant::Turbo)));
    EXPECT_EQ(test::file_text(outside / "turbo-files" / "t"), "keep too");
}

}  // namespace
}  // namespace ovik::voice
