// The extension failure: its text, and telling one code from another by type.
#include <gtest/gtest.h>

#include "extensions/ext_error.hpp"

namespace ovik::extensions {
namespace {

TEST(ExtErr, TextsAndCodes) {
    const ExtErr plain("reg_not_found");
    const ExtErr detailed("bad_setting", "line\none");
    EXPECT_STREQ(plain.what(), "ext_err:reg_not_found");
    EXPECT_STREQ(detailed.what(), "ext_err:bad_setting:lineone");
    struct Case {
        const std::exception& e;
        const char* code;
        bool is;
    };
    const Error same_text("ext_err:reg_not_found");
    const std::vector<Case> cases{
        {plain, "reg_not_found", true},
        {plain, "reg_gone", false},
        {detailed, "bad_setting", false},  // only a failure without detail is the code itself
        {same_text, "reg_not_found", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_ext_err(c.e, c.code), c.is) << c.e.what() << " / " << c.code;
    try {
        fail("exists");
    } catch (const std::exception& e) {
        EXPECT_TRUE(is_ext_err(e, "exists"));
    }
}

}  // namespace
}  // namespace ovik::extensions
