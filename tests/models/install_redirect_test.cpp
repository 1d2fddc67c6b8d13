/*
 * Checks the redirect rule of the install download: `ollama_install_redirect` takes the next
 * address and those already requested, and answers Follow or Stop. The tests vary the target's
 * scheme and the length of the list, which `chain` fills with made-up https addresses.
 */
#include "models/install_redirect.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovik::models {
namespace {

std::vector<std::string> chain(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("https://example.test/hop" + std::to_string(i));
    return out;
}

TEST(OllamaInstallRedirect, FollowsNineHttpsRedirectsAndNoMore) {
    // The chain holds the first request's address and every one requested since.
    for (std::size_t requested = 1; requested <= 9; ++requested)
        EXPECT_EQ(ollama_install_redirect("https://cdn.test/file", chain(requested)), Redirect::Follow) << requested;
    // Ten addresses mean nine redirects already followed.
    EXPECT_EQ(ollama_install_redirect("https://cdn.test/file", chain(10)), Redirect::Stop);
    EXPECT_EQ(ollama_install_redirect("https://cdn.test/file", chain(11)), Redirect::Stop);
}

TEST(OllamaInstallRedirect, NeverFollowsToAnythingButHttps) {
    for (const char* target : {"http://cdn.test/file", "ftp://cdn.test/file", "file:///etc/passwd",
                               "httpsx://cdn.test/", "not a url", ""}) {
        EXPECT_EQ(ollama_install_redirect(target, chain(1)), Redirect::Stop) << target;
    }
    // The scheme is compared without regard to case, and a change of host is no obstacle.
    EXPECT_EQ(ollama_install_redirect("HTTPS://cdn.test/file", chain(1)), Redirect::Follow);
}

}  // namespace
}  // namespace ovik::models
