#include "net/url/NRVURL.h"

#include <gtest/gtest.h>

#include <string>

// URL texts come from settings anyone with access may edit: one of 64 KiB
// is read, one byte more is no URL.
TEST(NRVURL, TextsAreReadUpToSixtyFourKiB) {
    const std::string prefix = "https://proxy.test:8080/";
    for (const std::size_t length : {std::size_t{64 * 1024}, std::size_t{64 * 1024} + 1}) {
        const std::string text = prefix + std::string(length - prefix.size(), 'p');
        const auto url = NRVURL::parse(text);
        ASSERT_EQ(url.has_value(), length <= 64 * 1024) << length;
        if (url) {
            EXPECT_EQ(url->scheme, "https");
            EXPECT_EQ(url->host, "proxy.test");
            EXPECT_EQ(url->port, 8080);
            EXPECT_EQ(url->path, "/" + std::string(length - prefix.size(), 'p'));
        }
    }
}
