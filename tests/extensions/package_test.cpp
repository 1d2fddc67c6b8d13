// Package validation: a table of archives, each refused at its first failing step, the
// signed message, and developer folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "extensions/dev_folder.hpp"
#include "extensions/package.hpp"
#include "extensions/store.hpp"
#include "fakes/ext_packages.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace ovik::extensions;
using fakes::ZipEntry;

namespace {

// Created on first use and then shared, so manifests and signatures built in separate calls belong
// to the same key.
const fakes::SigningKey& signing_key() {
    static fakes::SigningKey k;
    return k;
}

// The result holds SIGNATURE, main.js and manifest.json plus the extras. Files meant to break the
// signature are added later, through with_entry.
std::map<std::string, std::string> files(const std::map<std::string, std::string>& extra = {}) {
    return fakes::package_files(signing_key(), fakes::manifest_for(signing_key()), extra);
}

// Turns the map into a list, since only a list can carry the raw entries that some cases need,
// such as links and false sizes. Entries come out in name order.
std::vector<ZipEntry> entries(const std::map<std::string, std::string>& f) {
    std::vector<ZipEntry> out;
    for (const auto& [n, d] : f) out.push_back({n, d});
    return out;
}

// Gives the error text of a failed validation, or an empty string when the package is accepted.
std::string refusal(const std::string& zip) {
    return test::failure_of([&] { package_validate(core::as_bytes(zip)); });
}

// Appends one hand-made entry to an otherwise good archive. By default the signature does not
// cover it; with sign_it it does, so the entry's own fault is the only one left.
std::string with_entry(std::map<std::string, std::string> f, ZipEntry extra, bool sign_it = false) {
    if (sign_it) {
        // The old signature must go first, so that the new one is made over the package files
        // alone.
        f.erase("SIGNATURE");
        f[extra.name] = extra.data;
        f["SIGNATURE"] = fakes::signature_text(signing_key(), f);
        // The entry is signed through the map but written from the list below. Left in the map, it
        // would appear in the archive twice.
        f.erase(extra.name);
    }
    auto e = entries(f);
    e.push_back(std::move(extra));
    return fakes::zip_build(e);
}

}  // namespace

TEST(Package, ArchivesAreRefusedAtTheirFirstFailingStep) {
    const auto good = files();
    std::vector<ZipEntry> sixty_five = entries(good);
    // The three good files are topped up with 62 empty directories, which shows that directories
    // count towards the limit too.
    for (int i = 0; sixty_five.size() < 65; ++i) sixty_five.push_back({"d" + std::to_string(i) + "/", ""});
    auto no_sig = good;
    no_sig.erase("SIGNATURE");
    auto bad_sig = good;
    // Cuts the signature short and adds padding; the file is present, so the code is bad_signature
    // and not unsigned.
    bad_sig["SIGNATURE"] = bad_sig["SIGNATURE"].substr(0, 40) + "=";
    // Each is under 2 MiB (2,097,152 bytes), but together they make 2,100,000. Only a budget
    // shared by all files refuses the second.
    const std::string big(1'500'000, 'x'), bigger(600'000, 'y');
    struct Case {
        const char* what;
        std::string zip;
        std::string expected;
    } cases[] = {
        {"valid", fakes::package_zip(good), ""},
        {"over 2 MiB", std::string(2097153, 'x'), "ext_err:too_large"},
        {"not a zip", "hello", "ext_err:not_zip"},
        {"65 entries", fakes::zip_build(sixty_five), "ext_err:too_many_files"},
        {"end record count lower than the directory",
         fakes::zip_build(entries(good), {.eocd_count = static_cast<std::uint16_t>(good.size() - 1)}),
         "ext_err:duplicate_file"},
        {"directory entry", with_entry(good, {"assets/", ""}), ""},
        {"double slash directory", with_entry(good, {"assets//", ""}), "ext_err:bad_name:assets//"},
        {"parent name", with_entry(good, {"../x.png", "p"}), "ext_err:bad_name:../x.png"},
        {"space in name", with_entry(good, {"x y.png", "p"}), "ext_err:bad_name:x y.png"},
        {"not UTF-8", with_entry(good, {"\xff.png", "p", true, {}, false, false}), "ext_err:bad_name"},
        {"symbolic link", with_entry(good, {"icon.png", "../../etc/passwd", false, {}, true}), "ext_err:bad_name:icon.png"},
        {"case duplicate", with_entry(good, {"Main.js", "x"}), "ext_err:duplicate_file:Main.js"},
        {"second file over the remaining budget", with_entry(files({{"a.png", big}}), {"b.png", bigger}),
         "ext_err:too_large"},
        {"small declared size over a big deflate stream",
         with_entry(good, {"bomb.png", std::string(3'000'000, 'z'), true, 100}), "ext_err:too_large"},
        {"declared size lying within budget", with_entry(good, {"lie.png", std::string(5000, 'z'), true, 10}, true),
         "ext_err:not_zip"},
        {"manifest only in a folder", fakes::zip_build({{"x/manifest.json", "{}"}}), "ext_err:no_manifest"},
        {"second script", fakes::package_zip(files({{"extra.js", "1"}})), "ext_err:extra_script:extra.js"},
        {"unexpected file", fakes::package_zip(files({{"notes.txt", "1"}})), "ext_err:unexpected_file:notes.txt"},
        {"read-me in a folder", fakes::package_zip(files({{"docs/README.md", "1"}})),
         "ext_err:unexpected_file:docs/README.md"},
        {"bad sound before a bad kind", fakes::package_zip(files({{"a.mp3", "\xff"}, {"b.exe", "x"}})),
         "ext_err:bad_audio:a.mp3"},
        {"good sound, then a bad kind", fakes::package_zip(files({{"a.mp3", "\xff\xfb"}, {"b.exe", "x"}})),
         "ext_err:unexpected_file:b.exe"},
        {"short wav", fakes::package_zip(files({{"x.wav", "RIFF1234WAV"}})), "ext_err:bad_audio:x.wav"},
        {"unsigned", fakes::package_zip(no_sig), "ext_err:unsigned"},
        {"padded signature", fakes::package_zip(bad_sig), "ext_err:bad_signature"},
        {"file added after signing", with_entry(good, {"LICENSE", "MIT"}), "ext_err:bad_signature"},
        {"file added and signed", with_entry(good, {"LICENSE", "MIT"}, true), ""},
    };
    // Order matters as much as the codes. With a bad a.mp3 and a bad b.exe, the sound is reported;
    // once the sound is good, b.exe is. Size, name and kind faults in unsigned additions are
    // reported ahead of the signature, so moving a step changes the expected text.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.zip), c.expected) << c.what;
}

TEST(Package, ValidatedPackageHoldsTheFilesAndTheArchiveHash) {
    const std::string zip = fakes::package_zip(files({{"ding.wav", fakes::wav_bytes()}}));
    const auto pkg = package_validate(core::as_bytes(zip));
    // The hash covers the archive as received, not the unpacked files.
    EXPECT_EQ(pkg.sha256, fakes::sha256_hex_of(zip));
    EXPECT_EQ(pkg.manifest.id, "test.ext");
    std::vector<std::string> names;
    for (const auto& [n, c] : pkg.files) names.push_back(n);
    // Names sort by byte, so upper-case SIGNATURE comes before the lower-case ones.
    EXPECT_EQ(names, (std::vector<std::string>{"SIGNATURE", "ding.wav", "main.js", "manifest.json"}));
    // The heading with its line break is 20 bytes and ding.wav is 8. SIGNATURE sorts first yet is
    // absent here, as a signature cannot cover itself.
    EXPECT_EQ(signature_message(pkg.files).substr(0, 28), "qelext-signature-v1\nding.wav");
    // This is a short form for display: the first 16 of the digest's 32 bytes, in groups of four
    // digits. It does not compare equal to a full hash.
    EXPECT_EQ(sha256_hex(core::as_bytes(std::string("abc"))), "ba78 16bf 8f01 cfea 4141 40de 5dae 2223");
}

// The link targets exist and are well formed, so each refusal is about where the file lies and not
// about what it holds.
TEST(DevFolder, ManifestAndScriptMustLieInsideTheFolder) {
    test::TempFolder dir;
    const auto folder = std::filesystem::path(dir.path()) / "ext";
    const auto outside = std::filesystem::path(dir.path()) / "outside";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next read.
    auto write = [](const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; };
    write(outside / "manifest.json", fakes::manifest_for(signing_key()).dump());
    write(outside / "main.js", "1");

    std::filesystem::create_symlink(outside / "manifest.json", folder / "manifest.json");
    EXPECT_EQ(test::failure_of([&] { package_manifest_read(folder.string()); }), "ext_err:no_manifest");

    // This removes the link, not its target. Without it, the write below would follow the link and
    // leave the manifest outside the folder.
    std::filesystem::remove(folder / "manifest.json");
    write(folder / "manifest.json", fakes::manifest_for(signing_key()).dump());
    std::filesystem::create_symlink(outside / "main.js", folder / "main.js");
    // The manifest check already asks whether the entry resolves inside.
    EXPECT_EQ(test::failure_of([&] { package_manifest_read(folder.string()); }), "ext_err:bad_entry");

    // As above: writing through the link would change the outer script, and the entry would still
    // resolve outside.
    std::filesystem::remove(folder / "main.js");
    write(folder / "main.js", "export {}");
    EXPECT_EQ(package_manifest_read(folder.string()).script, "export {}");
    // The manifest now names an icon that was never written to the folder.
    write(folder / "manifest.json", fakes::manifest_for(signing_key(), "test.ext", "1.0.0", {{"icon", "icon.png"}}).dump());
    EXPECT_EQ(test::failure_of([&] { package_manifest_read(folder.string()); }), "ext_err:bad_field:icon");
    // A missing folder has a code of its own, apart from a folder without a manifest.
    EXPECT_EQ(test::failure_of([&] { package_manifest_read((folder / "nope").string()); }), "ext_err:not_found");
}
