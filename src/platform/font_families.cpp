/*
 * Asks fontconfig for the faces it knows, or for those of one folder, and reduces the answer to
 * one sorted entry per family. The query only collects raw names; cleaning, merging and ordering
 * happen in a separate step that touches no fontconfig state. A failed query gives an empty list,
 * not an error.
 */
#include "platform/font_families.hpp"

#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>

#include "core/unicode_text.hpp"
#include "core/utf8.hpp"

namespace ovik::platform {

std::vector<std::string> font_families_from(const std::vector<std::string>& first_family_names) {
    std::map<std::string, std::string> by_key;
    for (const auto& raw : first_family_names) {
        const std::string name(core::trim_unicode_space(core::utf8_lossy(raw)));
        if (name.empty()) continue;
        // emplace leaves an existing key alone: {"Noto Sans", " noto sans", "Arial"} gives
        // {"Arial", "Noto Sans"}.
        by_key.emplace(core::unicode_lower(name), name);
    }
    std::vector<std::string> out;
    out.reserve(by_key.size());
    for (auto& [key, name] : by_key) out.push_back(std::move(name));
    return out;
}

std::vector<std::string> system_font_families(const std::optional<std::filesystem::path>& folder) {
    // Declared first so that it is destroyed last, after the set listed from it.
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> own(nullptr, FcConfigDestroy);
    FcConfig* config = nullptr;  // fontconfig's current configuration
    if (folder) {
        // A fresh configuration holds no fonts, so only the folder's are listed.
        own.reset(FcConfigCreate());
        if (!own) return {};
        FcConfigAppFontAddDir(own.get(), reinterpret_cast<const FcChar8*>(folder->c_str()));
        config = own.get();
    }
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> objects(FcObjectSetBuild(FC_FAMILY, nullptr),
                                                                       FcObjectSetDestroy);
    if (!pattern || !objects) return {};
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(FcFontList(config, pattern.get(), objects.get()),
                                                              FcFontSetDestroy);
    std::vector<std::string> first;
    if (set) {
        for (int i = 0; i < set->nfont; ++i) {
            FcChar8* family = nullptr;
            // The string belongs to the set, so it is copied while the set lives.
            if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
                first.emplace_back(reinterpret_cast<const char*>(family));
        }
    }
    return font_families_from(first);
}

}  // namespace ovik::platform
