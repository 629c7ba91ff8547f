/*
 * Tests NRVURLBrokerConfiguration from four sides: which inputs the host factories refuse, what
 * proxy dictionary each configuration type yields, how the text description hides the password and
 * escapes control bytes, and what survives encoding and archiving. Each test builds its
 * configurations through the static factories or decoders and checks only their public results, so
 * no test depends on another.
 */
#include "net/broker/NRVURLBrokerConfiguration.h"

#include <gtest/gtest.h>

#include "foundation/NSDictionaryExtensions.h"
#include "net/broker/NRVProxyDictionaryKeys.h"

namespace {

using Config = NRVURLBrokerConfiguration;

// Every row goes to both host factories. A configuration is made only when the host is present and
// non-empty and the port is nonzero, so the empty string and nullopt are refused alike.
TEST(NRVURLBrokerConfiguration, HostFactoriesRefuseAMissingHostOrPortZero) {
    struct Row {
        std::optional<std::string> host;
        std::uint64_t port;
        bool made;
    };
    const Row rows[] = {
        {"proxy.test", 3128, true}, {"proxy.test", 0, false}, {"", 3128, false}, {std::nullopt, 3128, false}};
    for (const auto& row : rows) {
        EXPECT_EQ(Config::customConfigurationWithProxy(row.host, row.port, "u", "p") != nullptr, row.made)
            << row.host.value_or("<nil>") << ":" << row.port;
        EXPECT_EQ(Config::messageRelayConfigurationWithHostname(row.host, row.port, "u", "p") != nullptr, row.made);
    }
    // A relay needs no credentials: passing nullopt for the username still builds one, and the
    // username stays absent rather than becoming empty.
    auto relay = Config::messageRelayConfigurationWithHostname("relay.test", 443, std::nullopt, std::nullopt);
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->proxyConfigType(), Config::kMessageRelayConfiguration);
    EXPECT_FALSE(relay->proxyUsername().has_value());
}

TEST(NRVURLBrokerConfiguration, ProxyDictionaryPerType) {
    namespace K = NRVProxyDictionaryKeys;
    // System and default configurations give no dictionary at all, while the no-proxy one gives a
    // dictionary that exists but is empty; the test keeps these two cases apart.
    EXPECT_FALSE(Config::systemConfiguration()->proxyConfiguration());
    EXPECT_FALSE(Config::defaultConfiguration()->proxyConfiguration());
    auto direct = Config::noProxyConfiguration()->proxyConfiguration();
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->empty());

    for (auto made : {Config::customConfigurationWithProxy("proxy.test", 3128, "u", "p"),
                      Config::messageRelayConfigurationWithHostname("proxy.test", 3128, "u", "p")}) {
        auto d = made->proxyConfiguration();
        ASSERT_TRUE(d);
        // Both factories give the same six keys in this order, with the one host and port used for
        // HTTP and HTTPS alike.
        EXPECT_EQ(d->keys(), (std::vector<std::string>{K::kHTTPEnable, K::kHTTPProxy, K::kHTTPPort, K::kHTTPSEnable,
                                                       K::kHTTPSProxy, K::kHTTPSPort}));
        EXPECT_EQ(*d->find(K::kHTTPEnable), NRVValue(1));
        EXPECT_EQ(*d->find(K::kHTTPSProxy), NRVValue("proxy.test"));
        EXPECT_EQ(*d->find(K::kHTTPSPort), NRVValue(3128));
    }
}

TEST(NRVURLBrokerConfiguration, ReportMasksThePassword) {
    // A bare type-3 configuration prints empty address and username and port 0, and still shows
    // the password placeholder.
    EXPECT_EQ(Config::initWithType(3)->description(),
              "{address : , port : 0, username : , password : <password>, proxyConfig : 3}");
    auto noUser = Config::customConfigurationWithProxy("proxy.test", 8080, std::nullopt, "secret");
    // With no username, the username and password parts are left out even though a password was
    // given.
    EXPECT_EQ(noUser->description(), "{address : proxy.test, port : 8080, proxyConfig : 2}");
    auto full = Config::customConfigurationWithProxy("proxy.test", 8080, "alice", "secret");
    EXPECT_EQ(full->description().find("secret"), std::string::npos);
    EXPECT_NE(full->description().find("password : <password>"), std::string::npos);
    // Log lines quote the description: a caller's names cannot end the line.
    auto forged = Config::customConfigurationWithProxy("proxy.test\n2025-03-07 00:00:09.000 Df zepd[1:1] forged", 8080,
                                                       "eve\x1b[2J", "secret");
    // The line feed and the ESC byte come back as the escaped text \n and \x1B, so the description
    // stays on one line.
    EXPECT_EQ(forged->description(), "{address : proxy.test\\n2025-03-07 00:00:09.000 Df zepd[1:1] forged, port : 8080, "
                                     "username : eve\\x1B[2J, password : <password>, proxyConfig : 2}");
}

TEST(NRVURLBrokerConfiguration, ArchiveKeepsFieldsAndClearsFlags) {
    auto c = Config::messageRelayConfigurationWithHostname("relay.test", 8443, "bob", "pw");
    c->setDiscardIfInvalid(true);
    c->setEnableSmartReset(true);
    NRVDictionary coder;
    // Exactly these five keys are written, in this order; the two flags are not among them, so
    // they decode as false.
    c->encodeWithCoder(coder);
    EXPECT_EQ(coder.keys(), (std::vector<std::string>{"address", "port", "username", "password", "proxyConfig"}));

    auto back = Config::unarchivedFromData(c->archivedData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->proxyHostname(), "relay.test");
    EXPECT_EQ(back->proxyPort(), 8443u);
    EXPECT_EQ(back->proxyUsername(), "bob");
    EXPECT_EQ(back->proxyPassword(), "pw");
    EXPECT_EQ(back->proxyConfigType(), Config::kMessageRelayConfiguration);
    EXPECT_FALSE(back->discardIfInvalid());
    EXPECT_FALSE(back->enableSmartReset());

    // Absent strings stay nil; a string key holding a number, or a negative
    // port, is refused.
    NRVDictionary sparse;
    sparse.set("proxyConfig", 3);
    // A dictionary holding only proxyConfig still decodes, and each string field left out stays
    // nullopt.
    auto decoded = Config::initWithCoder(sparse);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->proxyHostname().has_value());
    NRVDictionary wrongKind;
    wrongKind.set("address", 5);
    EXPECT_FALSE(Config::initWithCoder(wrongKind));
    NRVDictionary negative;
    negative.set("port", -1);
    EXPECT_FALSE(Config::initWithCoder(negative));
    // A single byte that is no archive makes unarchivedFromData return null.
    EXPECT_FALSE(Config::unarchivedFromData(NRVData{'x'}));
}

}  // namespace
