#include "net/url/NRVLogRedaction.h"

#include <gtest/gtest.h>

#include "foundation/NSStringExtensions.h"
#include "net/url/NRVHTTPURLResponse.h"

// A password never reaches a log line; query and fragment values are
// masked with their names kept.
TEST(NRVLogRedaction, URLsLoseTheirSecrets) {
    struct Case {
        const char* url;
        const char* logged;
    } cases[] = {
        {"https://alice:s3cr3t@example.org:8443/p?access_token=abc123&page=2#state=xyz",
         "https://alice@example.org:8443/p?access_token=<redacted>&page=<redacted>#state=<redacted>"},
        {"http://example.org/plain/path", "http://example.org/plain/path"},
        {"http://alice@example.org/", "http://alice@example.org/"},
        {"http://:only-password@example.org", "http://@example.org"},
        {"http://example.org/?bare-token", "http://example.org/?<redacted>"},
        {"http://example.org/?empty=&x=1&&y", "http://example.org/?empty=&x=<redacted>&&<redacted>"},
        {"http://example.org?next=http://a:b@c/", "http://example.org?next=<redacted>"},
        {"http://example.org/mail@box?k=v", "http://example.org/mail@box?k=<redacted>"},
        // Forms the transfer reads a password in as well: one slash or three,
        // a backslash, no scheme, a colon with no slash after it.
        {"http:/alice:s3cr3t@example.org/p", "http:/alice@example.org/p"},
        {"https:///alice:s3cr3t@example.org:8443/p", "https:///alice@example.org:8443/p"},
        {"http:/\\alice:s3cr3t@example.org/p", "http:/\\alice@example.org/p"},
        {"alice:s3cr3t@example.org/p", "alice@example.org/p"},
        {"http:alice:s3cr3t@example.org/p", "http@example.org/p"},
        {"example.org:8080/p@q", "example.org:8080/p@q"},
        // Spaces and control characters before the scheme, which a URL
        // reader strips.
        {" https://alice:s3cr3t@example.org/p", " https://alice@example.org/p"},
        {"\t\n http:/alice:s3cr3t@example.org/p", "\\t\\n http:/alice@example.org/p"},
        {"  alice:s3cr3t@example.org/p", "  alice@example.org/p"},
        // A password with a "/", "?" or "#" unescaped: cut there, the part
        // before looks like a port that is no number.
        {"http://alice:s3/cr3t@example.org/p?k=v", "http://alice@example.org/p?k=<redacted>"},
        {"http://alice:s3?cr3t@example.org/p", "http://alice@example.org/p"},
        {"http://alice:s3#cr3t@example.org/p", "http://alice@example.org/p"},
        {"http://alice:s3cr3t", "http://alice"},
        {"http://[::1]:8080/p@q", "http://[::1]:8080/p@q"},
        {"http://[::1]/p@q", "http://[::1]/p@q"},
        {"not a url?key=value", "not a url?key=<redacted>"},
        {"http://example.org/a\nb\r\x1b[2J\xc2\x9b?k\n=v\n", "http://example.org/a\\nb\\r\\x1B[2J\\u009B?k\\n=<redacted>"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(NRVLogRedaction::redactedURL(c.url), c.logged) << c.url;
}

// One key per run: the same value gives the same digest, another value
// another one, and neither is the plain SHA-256 a reader could recompute.
TEST(NRVLogRedaction, CookieDigestIsKeyed) {
    const std::string digest = NRVLogRedaction::keyedDigest("session-1234");
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(NRVLogRedaction::keyedDigest("session-1234"), digest);
    EXPECT_NE(NRVLogRedaction::keyedDigest("session-1235"), digest);
    EXPECT_NE(NSStringExtensions::sha256Hash("session-1234"), digest);
}

// A logged response shows neither its cookies nor credentials, nor its
// URL's secrets; other fields stay readable.
TEST(NRVLogRedaction, ResponseDescriptionMasksSecretFields) {
    NRVDictionary fields;
    fields.set("set-cookie", "sid=cookie-secret");
    fields.set("Cookie", "a=cookie-secret");
    fields.set("Authorization", "Basic c2VjcmV0");
    fields.set("Proxy-Authorization", "Basic c2VjcmV0");
    fields.set("Content-Type", "text/plain");
    fields.set("Proxy-Agent", "proxy\r\x1b]0;t\x07");
    fields.set("X-\x1b[1m", "v");
    // URLs the server names are shown as a request's URL is.
    fields.set("location", "https://app:l0c-pw@example.net/cb?code=l0c-code#t=l0c-frag");
    fields.set("Content-Location", "/p?session=cl-secret");
    NRVHTTPURLResponse response("http://u:pw@example.org/?token=t0k", 407, fields);
    const std::string text = response.description();
    for (const char* secret : {"cookie-secret", "c2VjcmV0", "pw", "t0k", "l0c-", "cl-secret"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("URL: http://u@example.org/?token=<redacted> }"), std::string::npos) << text;
    EXPECT_NE(text.find("text/plain"), std::string::npos) << text;
    EXPECT_NE(text.find("set-cookie : <redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("location : https://app@example.net/cb?code=<redacted>#t=<redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("Content-Location : /p?session=<redacted>"), std::string::npos) << text;
    // The server's names and values are shown escaped.
    EXPECT_NE(text.find("Proxy-Agent : proxy\\r\\x1B]0;t\\x07"), std::string::npos) << text;
    EXPECT_NE(text.find("X-\\x1B[1m : v"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\x1b\x07"), std::string::npos) << text;
}
