// Section builders and value readers, case by case.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "WCKTestTree.h"
#include "collector/wellcheck/WCKDateFormatters.h"
#include "collector/wellcheck/WCKSnapshotGenerator.h"

namespace {

namespace G = WCKSnapshotGenerator;
using wcktest::A;
using wcktest::D;
using wcktest::J;
using wcktest::toJSON;

// Hands asDictionary's pointer straight to builders that take a dictionary pointer;
// dict(NRVValue()) is how the tests pass a missing dictionary.
const NRVDictionary* dict(const NRVValue& v) { return v.asDictionary(); }

// Pins TZ to UTC for every test, so formatted dates end in "(UTC+0000)"; ScopedEnv restores the
// old value afterwards.
class WCKSections : public ::testing::Test {
protected:
    testsupport::ScopedEnv tz_{"TZ", std::string("UTC")};
};

// plistBool accepts a boolean, or the integer 1 as true and any other integer as false (0 and 2);
// it rejects text and reals. intFromPlist truncates a finite real (2.7 gives 2) but rejects NaN,
// infinity and anything outside int64. 2^63 = 9223372036854775808 is one past INT64_MAX, so it is
// rejected even though the double is exact.
TEST_F(WCKSections, ValueReadersNeverConvertUnusableReals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        NRVValue value;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
    } cases[] = {
        {"true", true, true, 1},
        {"integer 1", 1, true, 1},
        {"integer 2", 2, false, 2},
        {"integer 0", 0, false, 0},
        {"text true", "true", std::nullopt, std::nullopt},
        {"real 2.7", 2.7, std::nullopt, 2},
        {"NaN", nan, std::nullopt, std::nullopt},
        {"infinity", -inf, std::nullopt, std::nullopt},
        {"too large", 1e300, std::nullopt, std::nullopt},
        {"2^63", 9223372036854775808.0, std::nullopt, std::nullopt},
        {"null", NRVValue(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(G::plistBool(&c.value), c.boolean) << c.name;
        EXPECT_EQ(G::intFromPlist(&c.value), c.integer) << c.name;
    }
    // A null pointer yields nullopt, the same as a value of the wrong type.
    EXPECT_EQ(G::plistBool(nullptr), std::nullopt);
    // stringArray keeps only the string elements, in order, skipping the integer and the
    // dictionary.
    const NRVValue mixed = A({"AV", 3, "XPD", D({})});
    EXPECT_EQ(G::stringArray(&mixed), (std::vector<std::string>{"AV", "XPD"}));
}

// Offsets written as +00:00, Z, +02:00, +0100 and +02 all convert to the same instant; for example
// 10:15:30+02:00 becomes 08:15:30 UTC. Fractional seconds are optional and dropped. Feb 30, hour
// 24, a space separator and free text come back exactly as stored, and empty text and nullopt pass
// through.
TEST_F(WCKSections, DatesAreShownInLocalTimeOrAsStored) {
    struct Case {
        std::optional<std::string> in, out;
    } cases[] = {
        {"2024-03-01T08:15:30.123456+00:00", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T08:15:30.123456Z", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T10:15:30.000000+02:00", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T08:15:30Z", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T09:15:30.123456+0100", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T10:15:30+02", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T08:15:30.5Z", "08:15:30 Mar 01, 2024 (UTC+0000)"},
        // The 24-hour clock: an afternoon, and the hour after midnight.
        {"2024-03-01T20:15:30Z", "20:15:30 Mar 01, 2024 (UTC+0000)"},
        {"2024-03-01T00:05:00Z", "00:05:00 Mar 01, 2024 (UTC+0000)"},
        {"2024-02-30T08:15:30Z", "2024-02-30T08:15:30Z"},
        {"2024-03-01T24:15:30Z", "2024-03-01T24:15:30Z"},
        {"2024-03-01 08:15:30Z", "2024-03-01 08:15:30Z"},
        {"yesterday", "yesterday"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DateFormatters::format(c.in), c.out) << c.in.value_or("<none>");

    // In POSIX TZ syntax "CET-1" means one hour east of UTC, so 08:15:30Z is shown as 09:15:30
    // with "(UTC+0100)".
    testsupport::ScopedEnv berlin("TZ", std::string("CET-1"));
    EXPECT_EQ(DateFormatters::format("2024-03-01T08:15:30Z"), "09:15:30 Mar 01, 2024 (UTC+0100)");
    // A NaN date has no display form, and the result is nullopt rather than text.
    EXPECT_EQ(DateFormatters::displayOutput(NRVDate{std::numeric_limits<double>::quiet_NaN()}), std::nullopt);
}

// No dictionary means red "No updates attempted". A date with no outcome flag counts as success
// but blue. Integer 1 is green and 0 is red "Failed". A date that cannot be parsed ("x") is shown
// as stored. A LastUpdate that is not text counts as no update, even when the outcome is true.
TEST_F(WCKSections, LatestUpdateFollowsTheStoredOutcome) {
    struct Case {
        const char* name;
        NRVValue plw;
        const char* state;
        const char* value;
    } cases[] = {
        {"no list", NRVValue(), "red", "No updates attempted"},
        {"outcome unknown", D({{"LastUpdate", "2024-03-01T08:15:30Z"}}), "blue",
         "Succeeded at 08:15:30 Mar 01, 2024 (UTC+0000)"},
        {"integer 1", D({{"LastUpdate", "x"}, {"LastUpdateSucceeded", 1}}), "green", "Succeeded at x"},
        {"integer 0", D({{"LastUpdate", "x"}, {"LastUpdateSucceeded", 0}}), "red", "Failed at x"},
        {"date not text", D({{"LastUpdate", 5}, {"LastUpdateSucceeded", true}}), "red", "No updates attempted"},
    };
    for (const auto& c : cases) {
        const auto status = toJSON(G::formatUpdateStatus(dict(c.plw)));
        EXPECT_EQ(status["Latest Update"]["state"], c.state) << c.name;
        EXPECT_EQ(status["Latest Update"]["value"], c.value) << c.name;
    }
    // An update source Type that is not recognised gets the fixed fallback sentence.
    const NRVValue other = D({{"Type", "Elsewhere"}});
    EXPECT_EQ(G::updateLocationString(dict(other)), "Could not determine the last update source.");
}

TEST_F(WCKSections, LastCommunicationJudgesCodeAndTimestamps) {
    // Builds an MCS dictionary with the two communication timestamps; the error code is left out
    // entirely when null.
    const auto mcs = [](NRVValue code, const char* last, const char* success, const char* status = "policy received") {
        NRVDictionary d = *D({{"NRVMcsRegistrationStatus", status},
                              {"NRVMcsLastCommunications", D({{"NRVMcsLastCommunicationTimestamp", last},
                                                              {"NRVMcsLastSuccessCommunicationTimestamp", success}})}})
                               .asDictionary();
        // Setting the code only when present lets the "no code" cases test a missing key, not a
        // null value.
        if (!code.isNull()) d.set("NRVMcsErrorCode", code);
        return d;
    };
    // With no code and equal timestamps, the result is green. A differing timestamp or any code
    // means failure: 503 is yellow and everything else red, even when the timestamps are equal. A
    // code that is not an integer, or none at all, shows as "(Unknown)". A status other than
    // "policy received" is blue. lastSuccessful is returned only on failure.
    struct Case {
        const char* name;
        NRVDictionary mcs;
        const char* state;
        const char* value;
        std::optional<std::string> lastSuccessful;
    } cases[] = {
        {"succeeded", mcs(NRVValue(), "t1", "t1"), "green", "Succeeded at t1", std::nullopt},
        {"503 is a warning", mcs(503, "t2", "t1"), "yellow", "Failed with error \"Unknown\" (503) at t2", "t1"},
        {"500 is bad", mcs(500, "t2", "t1"), "red", "Failed with error \"Unknown\" (500) at t2", "t1"},
        {"no code", mcs(NRVValue(), "t2", "t1"), "red", "Failed with error \"Unknown\" (Unknown) at t2", "t1"},
        {"code on an equal time", mcs(7, "t1", "t1"), "red", "Failed with error \"Unknown\" (7) at t1", "t1"},
        {"code of another type", mcs("503", "t2", "t1"), "red", "Failed with error \"Unknown\" (Unknown) at t2", "t1"},
        {"not registered", mcs(NRVValue(), "t1", "t1", "registered"), "blue",
         "No management communication has succeeded", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = G::formatLastCommunication(&c.mcs);
        EXPECT_EQ(r.state, c.state) << c.name;
        EXPECT_EQ(r.value, c.value) << c.name;
        EXPECT_EQ(r.lastSuccessful, c.lastSuccessful) << c.name;
    }
}

TEST_F(WCKSections, ConnectionDetailsPreferTheMessageRelay) {
    // Both a relay and a proxy are set, yet the relay's address and username fill the rows. A
    // Server URL that is not text makes both Server rows "Not available".
    const NRVValue both = D({{"NRVMcsLastMRUsed", "relay:8190"}, {"NRVMcsLastMRUsedUsername", "mr-user"},
                             {"NRVMcsLastProxyUsed", "proxy:3128"}, {"NRVMcsServerUrl", 4}});
    EXPECT_EQ(toJSON(G::buildMCSConnectionDetails(dict(both))), J(R"J({
        "Server": {"state": "blue", "value": "Not available"},
        "Server Address": {"state": "blue", "value": "Not available"},
        "Message Relay": {"state": "blue", "value": "relay:8190"},
        "Proxy Username": {"state": "blue", "value": "mr-user"}})J"));
}

TEST_F(WCKSections, HealthStateTakesTheWorstOfTheJudgedSections) {
    // Builds a section dictionary that holds only a state.
    const auto section = [](const char* state) { return *D({{"state", state}}).asDictionary(); };
    const NRVDictionary green = section("green"), noState;
    const NRVDictionary ztnaRed = section("red");
    struct Case {
        const char* name;
        const NRVDictionary* ztna;
        // A reference member, bound to the locals above, which outlive the case array.
        const NRVDictionary& services;
        const char* expected;
    } cases[] = {
        {"all green", nullptr, green, "green"},
        {"a section without state counts blue", nullptr, noState, "green"},
        {"ZTNA red wins", &ztnaRed, green, "red"},
    };
    // The result state is the worst of the services section, three fixed green sections and the
    // optional ZTNA section. A section without a state does not lower green, and a red ZTNA
    // section wins.
    for (const auto& c : cases)
        EXPECT_EQ(*G::buildHealthState(c.services, green, green, green, c.ztna).find("state")->asString(),
                  c.expected)
            << c.name;
}

TEST_F(WCKSections, OperatingSystemRowNamesKnownVersionsAndShowsOtherTexts) {
    // 14.5.1 is shown as major.minor with its release name. A major with no known name, such as
    // 16, drops the name. "26" gets minor 0. Text that is not a version, including "14." with a
    // trailing dot, is shown as given, and a missing version is "Unknown".
    struct Case {
        std::optional<std::string> version;
        const char* expected;
    } cases[] = {
        {"14.5.1", "macOS Sonoma (14.5)"},
        {"16.0", "macOS (16.0)"},
        {"26", "macOS Tahoe (26.0)"},
        {"Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
        {"14.", "14."},
        {std::nullopt, "Unknown"},
    };
    for (const auto& c : cases) {
        // Injects the hostname and OS version in place of the real host's facts.
        G::overrideHostFacts(WCKHostFacts{"h", c.version});
        EXPECT_EQ(G::createOSVersionName(), c.expected) << c.version.value_or("<none>");
    }
    // Removes the override so later tests read the real host again.
    G::overrideHostFacts(std::nullopt);
}

TEST_F(WCKSections, PolicyReceiptsAndVersionThreeMode) {
    // The receipt rows show the keys grouped by their leading letters: "abc12" and "abc7" form one
    // "abc" row pinned to d2, "42x" falls under the empty name, and "web" becomes "Web Control".
    // Without v3 mode, the section state is blue.
    const NRVValue receipts = D({{"NRVMcsRegistrationStatus", "policy received"},
                                 {"NRVMcsPolicyLastReceived", "2024-03-01T08:15:30Z"},
                                 {"NRVMcsPolicyReceipts", D({{"abc12", "d1"}, {"abc7", "d2"}, {"42x", "d3"}, {"web2", "d4"}})}});
    const NRVValue v3 = D({{"MCSv3Enabled", true}});
    const NRVValue v3Integer = D({{"MCSv3Enabled", 1}});
    EXPECT_EQ(toJSON(G::buildPolicySection(dict(receipts), nullptr)), J(R"J({"Most Recent Policy Update": {
        "": {"state": "blue", "value": "d3"},
        "abc": {"state": "blue", "value": "d2"},
        "Web Control": {"state": "blue", "value": "d4"}}, "state": "blue"})J"));
    // In v3 mode, the per-receipt rows give way to a single row holding the formatted
    // NRVMcsPolicyLastReceived.
    EXPECT_EQ(toJSON(G::buildPolicySection(dict(receipts), dict(v3)))["Most Recent Policy Update"],
              J(R"J({"MCS V3 Policy": {"state": "blue", "value": "08:15:30 Mar 01, 2024 (UTC+0000)"}})J"));
    // Only the boolean true selects version-3 mode.
    EXPECT_EQ(toJSON(G::buildPolicySection(dict(receipts), dict(v3Integer)))["Most Recent Policy Update"].size(), 3u);
    // v3 mode without NRVMcsPolicyLastReceived: the single row reads "Policy has not been
    // received".
    const NRVValue v3WithoutDate = D({{"NRVMcsRegistrationStatus", "policy received"},
                                      {"NRVMcsPolicyReceipts", D({{"nav1", "d1"}})}});
    EXPECT_EQ(toJSON(G::buildPolicySection(dict(v3WithoutDate), dict(v3)))["Most Recent Policy Update"],
              J(R"J({"Most Recent Policy Update": {"state": "blue", "value": "Policy has not been received"}})J"));
}

TEST_F(WCKSections, CaptivePortalMinutes) {
    // Integer seconds become minutes, at least 1: 59 gives 1, 600 gives 10 and -120 gives 1. Text,
    // a real (even 600.0) or a missing key falls back to 5.
    struct Case {
        NRVValue seconds;
        int minutes;
    } cases[] = {{59, 1}, {600, 10}, {-120, 1}, {"600", 5}, {600.0, 5}, {NRVValue(), 5}};
    for (const auto& c : cases) {
        NRVDictionary swc;
        // The key is set only for a non-null value, so the last case tests a missing key.
        if (!c.seconds.isNull()) swc.set("CaptivePortalModeTimerLengthInSeconds", c.seconds);
        const std::string expected = "Your endpoint will automatically deactivate Captive Portal Mode after " +
                                     std::to_string(c.minutes) + " minutes, and must be manually re-activated if you "
                                     "require more time to connect to the Wi-Fi network.";
        // Checks that the sentence exists as a key in the section, not the section's whole
        // contents.
        EXPECT_TRUE(toJSON(G::buildCaptivePortalSection(&swc))["Captive Portal Mode"].contains(expected)) << c.minutes;
    }
}

TEST_F(WCKSections, ProductsAndProxyConfiguration) {
    // Each known product gets a row, whether installed or not; listed codes read Installed, and
    // the unknown code OTHER adds no row.
    EXPECT_EQ(toJSON(G::buildProductsSection({"AV", "MDR", "OTHER"})), J(R"J({
        "Nerova Extended Protection": {"state": "blue", "value": "Not Installed"},
        "Nerova Encryption": {"state": "blue", "value": "Not Installed"},
        "Nerova LiveQuery": {"state": "blue", "value": "Not Installed"},
        "Nerova Anti-Virus": {"state": "blue", "value": "Installed"},
        "Nerova Managed Detection and Response": {"state": "blue", "value": "Installed"}})J"));
    const NRVValue textPort = D({{"ProxyConfiguration", D({{"ProxyURL", "10.1.2.3"}, {"ProxyPort", "8080"}})}});
    // A port given as text makes the proxy unusable, so the policy counts as having no proxy.
    EXPECT_EQ(G::proxyConfigurationString(dict(textPort)), "No proxy configured in policy");
}

TEST_F(WCKSections, PrerequisitesOnlyShowWhatIsRequired) {
    const NRVValue emptyFDA = D({{"PrerequisiteFullDiskAccessReady", D({})}});
    // An empty readiness dictionary still yields an empty Full Disk Access group, and the section
    // state is blue.
    EXPECT_EQ(toJSON(G::prerequisites({}, nullptr, dict(emptyFDA), nullptr, nullptr)),
              J(R"J({"Full Disk Access": {}, "state": "blue"})J"));

    // Heartbeat values: 0 shows green and 1 shows red, for the extension and for the Full Disk
    // Access services alike.
    const NRVValue hbt = D({{"HeartbeatHealth", D({{"HeartbeatFDAServices", D({{"Nerova Updater", 0}, {"Nerova Cleaner", 1}})},
                                                   {"HeartbeatExtensions", D({{"Nerova Network Extension", 0}})}})}});
    const auto section = toJSON(G::prerequisites({"ZTNA"}, dict(hbt), nullptr, nullptr, nullptr));
    EXPECT_EQ(section["System Extensions"], J(R"J({"Nerova Network Extension": {"state": "green", "value": ""}})J"));
    EXPECT_EQ(section["Full Disk Access"]["Nerova Updater"]["state"], "green");
    EXPECT_EQ(section["Full Disk Access"]["Nerova Cleaner"]["state"], "red");
    // Eight Full Disk Access rows appear for the ZTNA product set, more than the two the heartbeat
    // supplies. Permissions and Packet Tunnel are absent for this product set.
    EXPECT_EQ(section["Full Disk Access"].size(), 8u);
    EXPECT_FALSE(section.contains("Permissions"));
    EXPECT_FALSE(section.contains("Packet Tunnel"));

    const NRVValue mwTrusted = D({{"ModernWebSystemRootCA", "pem"}, {"ModernWebSystemRootCATrusted", true}});
    const NRVValue qrbWeb = D({{"ModernWebEnabled", true}, {"ModernWebHTTPSDecryptEnabled", true},
                               {"WebProtectionFilteringEnabled", true}});
    // AV with web decryption on and the system root CA trusted gives a single green Certificate
    // Status row.
    EXPECT_EQ(toJSON(*G::buildWebConfigurationSection({"AV"}, dict(qrbWeb), nullptr, dict(mwTrusted))),
              J(R"J({"Certificate Status": {"state": "green", "value": ""}})J"));
    // With only XPD installed, there is no web configuration section at all.
    EXPECT_FALSE(G::buildWebConfigurationSection({"XPD"}, dict(qrbWeb), nullptr, dict(mwTrusted)).has_value());
}

TEST_F(WCKSections, FullDiskAccessAliasesKeepTheWorseStateWhateverTheirOrder) {
    // The two alias keys feed one "Nerova Scan Agent" row; in either insertion order, a false
    // grant on either key makes it red.
    struct Case {
        const char* firstKey;
        bool firstGranted;
        const char* secondKey;
        bool secondGranted;
    } cases[] = {
        {"NerovaScanAgent", true, "com.nerova.scanagent", false},
        {"NerovaScanAgent", false, "com.nerova.scanagent", true},
        {"com.nerova.scanagent", true, "NerovaScanAgent", false},
        {"com.nerova.scanagent", false, "NerovaScanAgent", true},
    };
    for (const auto& c : cases) {
        NRVDictionary ready;
        ready.set(c.firstKey, c.firstGranted);
        ready.set(c.secondKey, c.secondGranted);
        NRVDictionary qrb;
        qrb.set("PrerequisiteFullDiskAccessReady", ready);
        EXPECT_EQ(toJSON(G::buildFullDiskAccessSection(nullptr, &qrb)),
                  J(R"J({"Nerova Scan Agent": {"state": "red", "value": ""}})J"))
            << c.firstKey << " " << c.firstGranted;
    }
}

TEST_F(WCKSections, ZTNAEventDescriptions) {
    // Type 3 shows the seconds for an integer, numeric text or a whole real (60.0). A fractional
    // real, NaN or a boolean drops the count. An empty app name is kept, which leaves the double
    // space. Type 14 ignores its parameters, and unknown types, negative ones included, read "ZTNA
    // event (type N)".
    struct Case {
        std::int64_t type;
        NRVValue parameters;
        const char* expected;
    } cases[] = {
        {0, D({{"appName", "wiki"}, {"reason", "policy"}}), "Access to wiki denied due to: policy"},
        {0, D({{"appName", "wiki"}}), "Access to wiki denied"},
        {0, D({{"reason", "policy"}}), "App access denied"},
        {1, D({{"upn", "a@b"}}), "User a@b authenticated successfully"},
        {2, D({{"appName", ""}}), "DNS resolution for  unsuccessful on the server"},
        {3, D({{"appBlockedTime", 30}}), "Access to application blocked for 30 seconds. Try again later"},
        {3, D({{"appBlockedTime", "45"}}), "Access to application blocked for 45 seconds. Try again later"},
        {3, D({{"appBlockedTime", std::numeric_limits<double>::quiet_NaN()}}), "Access to application blocked. Try again later"},
        {3, D({{"appBlockedTime", 30.5}}), "Access to application blocked. Try again later"},
        {3, D({{"appBlockedTime", 60.0}}), "Access to application blocked for 60 seconds. Try again later"},
        {3, D({{"appBlockedTime", true}}), "Access to application blocked. Try again later"},
        {7, D({{"fqdn", "h.example"}}), "Failed to create connection. Server certificate validation error"},
        {11, D({{"fqdn", "h.example"}, {"reason", "timeout"}}),
         "Failed to create connection. DNS resolution failed for server h.example, due to: timeout"},
        {13, D({{"reason", "bad"}}), "Failed to apply ZTNA policy: bad"},
        {14, NRVValue(), "ZTNA notification"},
        {99, NRVValue(), "ZTNA event (type 99)"},
        {-1, NRVValue(), "ZTNA event (type -1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(G::ztnaEventDescription(c.type, dict(c.parameters)), c.expected) << c.type;

    // Parses the JSON text under eventParameters into a dictionary. An array, malformed text or
    // 100000 levels of nesting yield nullopt rather than a result or a crash.
    const auto params = [](NRVValue v) { return G::ztnaEventParameters(*D({{"eventParameters", v}}).asDictionary()); };
    EXPECT_EQ(params(R"({"appName": "wiki"})"), *D({{"appName", "wiki"}}).asDictionary());
    EXPECT_EQ(params("[1, 2]"), std::nullopt);
    EXPECT_EQ(params("{not json"), std::nullopt);
    EXPECT_EQ(params(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
}

TEST_F(WCKSections, ZTNAEventsFromOtherKeysAndDates) {
    // Only an array under another key whose first dictionary has a type qualifies.
    const NRVValue other = D({{"Recent", A({"x", D({{"eventType", 12}, {"eventDate", "2024-03-01T08:15:30Z"}})})}});
    // The non-dictionary first element "x" is skipped. The event row's key is the short date "Mar
    // 1, 2024, 8:15 AM" followed by the description.
    EXPECT_EQ(toJSON(G::buildZTNAEventsSubsection(dict(other))),
              J(R"J({"Mar 1, 2024, 8:15 AM ZTNA policy not found": {"state": "blue", "value": ""}})J"));
    // The first dictionary has no eventType, so nothing qualifies, even though the second has one.
    const NRVValue untyped = D({{"Recent", A({D({{"kind", 1}}), D({{"eventType", 12}})})}});
    EXPECT_EQ(toJSON(G::buildZTNAEventsSubsection(dict(untyped))), J("{}"));

    // An unusable first date key moves on to the second.
    const NRVValue dates = D({{"EventDate", std::numeric_limits<double>::infinity()}, {"eventDate", 1709280930}});
    // 1709280930 is 08:15:30 UTC on 1 March 2024: 1709251200 for midnight plus 8·3600 + 15·60 + 30
    // = 29730 seconds, the same instant the rows at 707 and 729 show.
    EXPECT_EQ(G::dateFromZTNAEventDict(*dict(dates)), NRVDate::fromUnix(1709280930));
    // A NaN date and free text are both unusable, so no date is returned.
    const NRVValue badDates = D({{"EventDate", NRVDate{std::numeric_limits<double>::quiet_NaN()}}, {"eventDate", "soon"}});
    EXPECT_EQ(G::dateFromZTNAEventDict(*dict(badDates)), std::nullopt);
}

TEST_F(WCKSections, ZTNARowKeysNeverOverwriteAnExistingRow) {
    // The third event's generated key equals the second event's own text.
    const NRVValue date = NRVDate::fromUnix(1709280930);
    // Status 0 is green and 4 is red; the third event has no status and is blue. The fourth has no
    // type or date and adds no row. The third would take the suffix "(2)", which the second
    // event's own text already holds, so it moves on to "(3)". The overall state is the worst row,
    // red, and the Sessions row is fixed.
    const NRVValue plist = D({{"Events", A({D({{"eventType", 13}, {"eventParameters", D({{"reason", "x"}})},
                                               {"EventDate", date}, {"eventZTNAStatus", 0}}),
                                            D({{"eventType", 13}, {"eventParameters", D({{"reason", "x (2)"}})},
                                               {"EventDate", date}, {"eventZTNAStatus", 4}}),
                                            D({{"eventType", 13}, {"eventParameters", D({{"reason", "x"}})},
                                               {"EventDate", date}}),
                                            D({{"eventParameters", D({})}})})}});
    EXPECT_EQ(toJSON(G::buildZTNASection(dict(plist))), J(R"J({
        "ZTNA Sessions": {"Reset all session information.": {"state": "blue", "value": ""}},
        "ZTNA Events": {
          "Mar 1, 2024, 8:15 AM Failed to apply ZTNA policy: x": {"state": "green", "value": ""},
          "Mar 1, 2024, 8:15 AM Failed to apply ZTNA policy: x (2)": {"state": "red", "value": ""},
          "Mar 1, 2024, 8:15 AM Failed to apply ZTNA policy: x (3)": {"state": "blue", "value": ""}},
        "state": "red"})J"));
}

}  // namespace
