#include "platform/proxy/ProxySettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/plist/PropertyList.h"
#include "platform/log/LogStore.h"
#include "support/TestSupport.h"
#include "support/TrustInputs.h"

namespace {

namespace keys = platform::proxy::keys;
using platform::proxy::Source;

TEST(ProxySettings, EnvironmentVariables) {
    struct Row {
        const char* http;
        const char* https;
        const char* noProxy;
        std::vector<std::pair<std::string, NRVValue>> expected;
        bool problem;
    };
    const Row rows[] = {
        {"http://127.0.0.1:3128", nullptr, nullptr,
         {{keys::kHTTPEnable, 1}, {keys::kHTTPProxy, "127.0.0.1"}, {keys::kHTTPPort, 3128}}, false},
        {nullptr, "https://user:p%40ss@proxy.test", nullptr,
         {{keys::kHTTPSEnable, 1}, {keys::kHTTPSProxy, "proxy.test"}, {keys::kHTTPSPort, 443},
          {keys::kHTTPSUser, "user"}, {keys::kHTTPSPassword, "p@ss"}},
         false},
        {"proxy.test:8080/", nullptr, " localhost, .example.org ,,",
         {{keys::kHTTPEnable, 1}, {keys::kHTTPProxy, "proxy.test"}, {keys::kHTTPPort, 8080},
          {keys::kExceptionsList, NRVArray{"localhost", ".example.org"}}},
         false},
        {"http://[::1]:3128", nullptr, nullptr,
         {{keys::kHTTPEnable, 1}, {keys::kHTTPProxy, "::1"}, {keys::kHTTPPort, 3128}}, false},
        {"socks5://127.0.0.1:1080", nullptr, nullptr, {}, true},
        {"http://127.0.0.1:70000", nullptr, nullptr, {}, true},
        {"http://127.0.0.1:12ab", nullptr, nullptr, {}, true},
        {"http://127.0.0.1/path", nullptr, nullptr, {}, true},
        {"http://[::1", nullptr, nullptr, {}, true},
        {"http://proxy]test:3128", nullptr, nullptr, {}, true},  // a bracket outside an IPv6 literal
        {"", "", "", {}, false},
    };
    for (const auto& row : rows) {
        auto s = platform::proxy::settingsFromEnvironment(row.http, row.https, row.noProxy);
        NRVDictionary expected;
        for (const auto& [k, v] : row.expected) expected.set(k, v);
        EXPECT_EQ(s.dictionary, expected) << (row.http ? row.http : "") << (row.https ? row.https : "");
        EXPECT_EQ(!s.problem.empty(), row.problem) << s.problem;
        EXPECT_EQ(s.source, Source::kEnvironment);
    }
}

TEST(ProxySettings, FileContentsAreChecked) {
    NRVDictionary good;
    good.set(keys::kHTTPEnable, 1);
    good.set(keys::kHTTPProxy, "127.0.0.1");
    good.set(keys::kHTTPPort, 3128);
    good.set(keys::kHTTPSEnable, true);
    good.set(keys::kHTTPSProxy, "bad host");  // refused: the HTTPS proxy is left out
    good.set(keys::kHTTPSPort, 3129);
    good.set(keys::kExceptionsList, NRVArray{"localhost", 5, "", "*.local"});
    good.set("Unknown", "ignored");
    auto s = platform::proxy::settingsFromFileContents(*platform::plist::serialize(good, platform::plist::Format::XML));
    NRVDictionary expected;
    expected.set(keys::kHTTPEnable, 1);
    expected.set(keys::kHTTPProxy, "127.0.0.1");
    expected.set(keys::kHTTPPort, 3128);
    expected.set(keys::kExceptionsList, NRVArray{"localhost", "*.local"});
    EXPECT_EQ(s.dictionary, expected);
    EXPECT_EQ(s.problem, "HTTPSProxy is not a host name");

    struct Row {
        std::string bytes;
        const char* problem;
    };
    NRVDictionary badPort;
    badPort.set(keys::kHTTPEnable, 1);
    badPort.set(keys::kHTTPProxy, "proxy.test");
    badPort.set(keys::kHTTPPort, 0);
    const Row rows[] = {
        {"garbage \x01\x02", "the settings file is not a property list"},
        {"", "the settings file is not a property list"},
        {*platform::plist::serialize(NRVArray{1, 2}, platform::plist::Format::Binary),
         "the settings file holds no dictionary"},
        {*platform::plist::serialize(badPort, platform::plist::Format::Binary), "HTTPPort is not a port number"},
    };
    for (const auto& row : rows) {
        auto bad = platform::proxy::settingsFromFileContents(row.bytes);
        EXPECT_TRUE(bad.dictionary.empty());
        EXPECT_EQ(bad.problem, row.problem);
    }
}

// The exceptions list is capped, from the file (which says so) and from
// no_proxy alike: a list at the cap is kept whole, one past it is cut.
TEST(ProxySettings, TheExceptionsListKeepsAtMostItsCap) {
    const std::size_t cap = platform::proxy::kMaxExceptions;
    ASSERT_EQ(cap, 1024u);
    for (const std::size_t count : {cap, cap + 1}) {
        SCOPED_TRACE(count);
        NRVArray hosts, kept;
        std::string noProxy;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string host = "host" + std::to_string(i) + ".test";
            hosts.emplace_back(host);
            if (i < cap) kept.emplace_back(host);
            noProxy += (i ? "," : "") + host;
        }
        NRVDictionary file;
        file.set(keys::kExceptionsList, hosts);
        const auto fromFile =
            platform::proxy::settingsFromFileContents(*platform::plist::serialize(file, platform::plist::Format::Binary));
        NRVDictionary expected;
        expected.set(keys::kExceptionsList, kept);
        EXPECT_EQ(fromFile.dictionary, expected);
        EXPECT_EQ(fromFile.problem, count > cap ? "ExceptionsList is cut to its first 1024 entries" : "");

        const auto fromEnvironment = platform::proxy::settingsFromEnvironment(nullptr, nullptr, noProxy.c_str());
        EXPECT_EQ(fromEnvironment.dictionary, expected);
    }
}

TEST(ProxySettings, TheFileWinsOverTheEnvironmentAndHostileFilesGiveNoProxy) {
    testsupport::TempDir root;
    testsupport::ScopedEnv runtime("NRV_RUNTIME_ROOT", root.path());
    testsupport::ScopedEnv http("http_proxy", "http://127.0.0.1:8888");
    testsupport::ScopedEnv https("https_proxy", std::nullopt);
    testsupport::ScopedEnv noProxy("no_proxy", std::nullopt);
    const std::string file = platform::proxy::settingsFilePath();
    EXPECT_EQ(file, root.path() + "/network/proxy.plist");

    auto fromEnv = platform::proxy::currentSettings();  // no file, not even the folder
    EXPECT_EQ(fromEnv.source, Source::kEnvironment);
    EXPECT_EQ(*fromEnv.dictionary.find(keys::kHTTPPort), NRVValue(8888));

    NRVDictionary d;
    d.set(keys::kHTTPEnable, 1);
    d.set(keys::kHTTPProxy, "127.0.0.1");
    d.set(keys::kHTTPPort, 3128);
    std::filesystem::create_directories(root / "network");
    ASSERT_TRUE(platform::plist::writeFile(file, d, platform::plist::Format::XML));
    auto fromFile = platform::proxy::currentSettings();
    EXPECT_EQ(fromFile.source, Source::kFile);
    EXPECT_EQ(fromFile.dictionary, d);

    std::filesystem::remove(file);
    ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
    auto device = platform::proxy::currentSettings();
    EXPECT_EQ(device.source, Source::kFile);
    EXPECT_TRUE(device.dictionary.empty());
    EXPECT_FALSE(device.problem.empty());

    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto fifo = platform::proxy::currentSettings();  // must not block
    EXPECT_TRUE(fifo.dictionary.empty());
    EXPECT_FALSE(fifo.problem.empty());

    std::filesystem::remove(file);
    testsupport::writeText(file, std::string(platform::proxy::kMaxSettingsFileSize + 1, ' '));
    auto large = platform::proxy::currentSettings();
    EXPECT_TRUE(large.dictionary.empty());
    EXPECT_FALSE(large.problem.empty());
}

// The settings file decides where root's requests go, secrets and all: it is
// used only when it and every folder above it belong to root (or this user)
// and nobody else can write them. Anything another user could have written
// or swapped means no proxy (never the environment's), with one log line
// that a second read does not repeat.
TEST(ProxySettings, ASettingsFileAnotherUserCouldChangeGivesNoProxyAndOneLogLine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    namespace trust = testsupport::trust;
    NRVDictionary d;
    d.set(keys::kHTTPEnable, 1);
    d.set(keys::kHTTPProxy, "127.0.0.1");
    d.set(keys::kHTTPPort, 3128);
    auto give = [](const std::string& path) {
        if (::chown(path.c_str(), trust::kNobody, trust::kNobodyGroup) != 0) throw std::runtime_error("chown " + path);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& file)> spoil;
        bool used;
    } cases[] = {
        {"root's file in root's folders", [](const std::string&, const std::string&) {}, true},
        {"the runtime root writable by everyone",
         [](const std::string& root, const std::string&) { std::filesystem::permissions(root, std::filesystem::perms(0777)); },
         false},
        {"network/ writable by everyone, the file another user's",
         [&](const std::string& root, const std::string& file) {
             std::filesystem::permissions(root + "/network", std::filesystem::perms(0777));
             give(file);
         },
         false},
        {"network/ another user's", [&](const std::string& root, const std::string&) { give(root + "/network"); }, false},
        {"the file a link to another user's file",
         [&](const std::string& root, const std::string& file) {
             const std::string theirs = root + "/theirs.plist";
             std::filesystem::rename(file, theirs);
             give(theirs);
             std::filesystem::create_symlink(theirs, file);
         },
         false},
    };
    for (const Case& c : cases) {
        testsupport::TempDir root;
        std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
        testsupport::ScopedEnv runtime("NRV_RUNTIME_ROOT", root.path());
        testsupport::ScopedEnv http("http_proxy", "http://127.0.0.1:8888");
        const std::string file = platform::proxy::settingsFilePath();
        std::filesystem::create_directories(root / "network");
        ASSERT_TRUE(platform::plist::writeFile(file, d, platform::plist::Format::XML));
        c.spoil(root.path(), file);

        auto capture = std::make_shared<platform::log::CaptureSink>();
        platform::log::setSink(capture);
        const auto first = platform::proxy::currentSettings();
        const auto second = platform::proxy::currentSettings();
        platform::log::setSink(nullptr);
        EXPECT_EQ(first.source, Source::kFile) << c.name;
        if (c.used) {
            EXPECT_EQ(first.dictionary, d) << c.name;
            EXPECT_EQ(first.problem, "") << c.name;
            EXPECT_EQ(capture->records().size(), 0u) << c.name;
            continue;
        }
        EXPECT_TRUE(first.dictionary.empty()) << c.name;
        EXPECT_TRUE(second.dictionary.empty()) << c.name;
        ASSERT_EQ(capture->records().size(), 1u) << c.name;
        EXPECT_EQ(capture->records()[0].message, "Proxy settings file not used: " + first.problem + "; no proxy")
            << c.name;
        EXPECT_NE(first.problem.find(root.path()), std::string::npos) << c.name << ": " << first.problem;
    }
}

}  // namespace
