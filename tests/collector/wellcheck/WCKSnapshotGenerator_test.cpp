// The whole report from fixture trees of preference lists.
#include "collector/wellcheck/WCKSnapshotGenerator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "WCKTestTree.h"
#include "collector/StatusLogger.h"
#include "collector/wellcheck/WCKSnapshotWriter.h"
#include "platform/fs/FileManager.h"
#include "platform/log/LogStore.h"
#include "support/Events.h"

namespace {

using platform::plist::Format;
using wcktest::A;
using wcktest::D;
using wcktest::J;

// Unix seconds shared by both kinds of ZTNA event below: the Events entries wrap it in an NRVDate,
// while ZTNAEvents entries carry it as a plain number. Both therefore land in the same minute in
// the expected rows.
constexpr double kMarch1At081530 = 1709280930;  // 2024-03-01T08:15:30Z

// With an empty tree, every section the generator knows still appears with its default texts and
// states. The whole report is compared at once, so any change to a default shows up as a diff
// here. No ZTNA section appears, because no feature list names it.
TEST(WCKSnapshotGenerator, WithoutAnyListEverySectionShowsItsDefaults) {
    wcktest::Tree tree;
    // J parses the literal into nlohmann::json. Objects compare by key and value, so the key order
    // in the literal does not have to match the order the generator writes.
    const auto expected = J(R"J({
      "Services": {"Background Processes": {}, "state": "blue"},
      "Update": {
        "Update Status": {"Latest Update": {"state": "red", "value": "No updates attempted"}},
        "Connection Details": {
          "Update Location": {"state": "blue", "value": "Could not determine the last update source."},
          "Proxy": {"state": "blue", "value": "Using system settings"}},
        "state": "red"},
      "Management Communication": {
        "Management Communication": {
          "Last Communication": {"state": "blue", "value": "No management communication has succeeded"}},
        "Connection Details": {
          "Server": {"state": "blue", "value": "Not available"},
          "Server Address": {"state": "blue", "value": "Not available"},
          "Proxy": {"state": "blue", "value": "Proxy information not found."}},
        "state": "blue"},
      "Health State": {"state": "red"},
      "System": {
        "Version": {"state": "blue", "value": "(unavailable)"},
        "This Computer": {
          "Username": {"state": "blue", "value": "Unknown"},
          "Computer Name": {"state": "blue", "value": "Test Mac"},
          "Proxy Configuration": {"state": "blue", "value": "No proxy configured in policy"},
          "Operating System Version": {"state": "blue", "value": "macOS Sonoma (14.5)"},
          "Endpoint ID": {"state": "blue", "value": "Endpoint Not Registered"}},
        "Products": {
          "Nerova Extended Protection": {"state": "blue", "value": "Not Installed"},
          "Nerova Encryption": {"state": "blue", "value": "Not Installed"},
          "Nerova LiveQuery": {"state": "blue", "value": "Not Installed"},
          "Nerova Anti-Virus": {"state": "blue", "value": "Not Installed"}},
        "state": "blue"},
      "Policy": {
        "Most Recent Policy Update": {
          "Most Recent Policy Update": {"state": "blue", "value": "Policy has not been received"}},
        "state": "blue"},
      "Captive Portal Mode": {
        "state": "blank",
        "Captive Portal Mode": {
          "Captive Portal Mode allows joining public Wi-Fi networks that display login pages, like those you find in restaurants, cafes, airport lounges, on-board certain aircraft, and hotels.": {"state": "blank", "value": ""},
          "Your endpoint will automatically deactivate Captive Portal Mode after 5 minutes, and must be manually re-activated if you require more time to connect to the Wi-Fi network.": {"state": "blank", "value": ""},
          "When this mode is active your endpoint will temporarily disable real time protection for web browsers. To minimize risk to your endpoint you should deactivate Captive Portal Mode as soon as you successfully connect to the public Wi-Fi network.": {"state": "blank", "value": ""}}},
      "Prerequisites": {
        "Full Disk Access": {
          "Nerova Cleaner": {"state": "red", "value": ""},
          "Nerova Scan Agent": {"state": "red", "value": ""},
          "Nerova Service Manager": {"state": "red", "value": ""},
          "Nerova Live Response": {"state": "red", "value": ""},
          "Nerova User Agent": {"state": "red", "value": ""},
          "Nerova Updater": {"state": "red", "value": ""},
          "Nerova Diagnostic Utility": {"state": "red", "value": ""},
          "Nerova Scan Extension": {"state": "red", "value": ""}},
        "state": "red"}
    })J");
    // The defaults include red rows: the latest update, Health State, and each Full Disk Access
    // row. The captive portal text uses 5 minutes when no timer is set.
    EXPECT_EQ(tree.report(), expected);
}

// The lists mix Format::Binary with the default format, so both readers must feed the same
// sections for these expectations to hold.
TEST(WCKSnapshotGenerator, FullTreeOfXMLAndBinaryListsDrivesEverySection) {
    wcktest::Tree tree;
    // The management list feeds This Computer, Policy and Management Communication. The last
    // attempt (an hour after the last success) carries error 503, and the expected row turns
    // yellow with that code and message. The empty NRVMcsLastMRUsed adds no Message Relay row;
    // compare the sample tree, where a relay is set and shown.
    tree.systemList("com.nerova.mcs.plist",
                    D({{"NRVMcsHostName", "mac-01"},
                       {"NRVMcsLastLoggedInUserWithDomain", "CORP\\alice"},
                       {"NRVMcsEndpointUUID", "E-1"},
                       {"NRVMcsRegistrationStatus", "policy received"},
                       {"NRVMcsPolicyReceipts", D({{"nav1", "2024-03-01T08:15:30.123456+00:00"},
                                                   {"abc12", "d1"},
                                                   {"abc7", "d2"}})},
                       {"NRVMcsLastCommunications",
                        D({{"NRVMcsLastSuccessCommunicationTimestamp", "2024-03-01T08:00:00.000000+00:00"},
                           {"NRVMcsLastCommunicationTimestamp", "2024-03-01T09:00:00.000000+00:00"}})},
                       {"NRVMcsErrorCode", 503},
                       {"NRVMcsErrorMessage", "Service Unavailable"},
                       {"NRVMcsServerUrl", "https://mcs.example"},
                       {"NRVMcsServerAddress", "10.0.0.5"},
                       {"NRVMcsLastMRUsed", ""},
                       {"NRVMcsLastProxyUsed", "proxy:3128"},
                       {"NRVMcsLastProxyUsedUsername", "bob"},
                       {"NRVMcsTenantID", "T-9"}}),
                    Format::Binary);
    // The duplicate "AV" and the non-string 3 in InstalledFeatures leave two products Installed.
    // The proxy host and port are joined with a colon. LastUpdateSucceeded 1 gives the green
    // "Succeeded at" row. The empty Hostname of the update source still yields a Server row, with
    // an empty value. An empty LastProxyUsed reads as "Using system settings".
    tree.systemList("com.nerova.plw.plist",
                    D({{"InstalledFeatures", A({"AV", "XPD", 3, "AV"})},
                       {"ProxyConfiguration", D({{"ProxyURL", "10.1.2.3"}, {"ProxyPort", 8080}, {"ProxyUserName", "pu"}})},
                       {"LastUpdate", "2024-03-01T08:15:30Z"},
                       {"LastUpdateSucceeded", 1},
                       {"LastUpdateSource", D({{"Type", "Update Cache"}, {"Hostname", ""}, {"IP", "10.0.0.9"}})},
                       {"LastProxyUsed", ""}}));
    // Full Disk Access has two keys for the cleaner: "com.nerova.cleaner" false and
    // "NerovaCleaner" true. They collapse into one row, which is red. NerovaUpdater 1 counts as
    // granted, and the unknown key "Custom" keeps its own name with 0 read as red. Only these
    // three rows appear, not the eight defaults. Both heartbeat extensions carry 0, yet only the
    // Scan Extension row is red; among these inputs, only PrerequisiteScanExtensionReady false
    // singles it out.
    tree.systemList("com.nerova.qrb.plist",
                    D({{"MarketingVersion", "11.2.0"},
                       {"TransparentProxyRequired", true},
                       {"ContentFilterRequired", true},
                       {"PacketTunnelRequired", true},
                       {"PrerequisitePacketTunnelReady", false},
                       {"PrerequisiteScanExtensionReady", false},
                       // Two keys of one component, the missing grant first.
                       {"PrerequisiteFullDiskAccessReady",
                        D({{"com.nerova.cleaner", false}, {"NerovaCleaner", true}, {"NerovaUpdater", 1}, {"Custom", 0}})},
                       {"ModernWebEnabled", true},
                       {"ModernWebHTTPSDecryptEnabled", true},
                       {"WebProtectionScanningEnabled", false}}));
    // A "Running" service maps to green, while "Stopped" maps to the state "unknown" rather than
    // red. Permission 0 shows green and 2 shows red.
    tree.systemList("com.nerova.hbt.plist",
                    D({{"HeartbeatHealth",
                        D({{"HeartbeatServiceStatesInEnglish", D({{"b-agent", "Running"}, {"a-daemon", "Stopped"}})},
                           {"HeartbeatPermissions", D({{"Transparent Proxy", 0}, {"Content Filter", 2}})},
                           {"HeartbeatExtensions",
                            D({{"Nerova Scan Extension", 0}, {"Nerova Network Extension", 0}})}})},
                       {"HeartbeatZTNAEnabled", true}}),
                    Format::Binary);
    // A timer of 600 seconds is 600 / 60 = 10, so the captive portal text says 10 minutes instead
    // of the default 5.
    tree.systemList("com.nerova.swc.plist",
                    D({{"CaptivePortalModeTimerLengthInSeconds", 600}, {"WebControlEnabled", true}}));
    // Both type-12 events fall in the same minute, 20 seconds apart. The second gets the suffix "
    // (2)" so it keeps its own key in the JSON object. The type-0 entry takes its app name from
    // the JSON in eventParameters, and status 3 makes it a red "Access to ... denied" row. The
    // bare string "not an event" adds no row.
    tree.systemList("com.nerova.nsg.ztna.plist",
                    D({{"Events", A({D({{"eventType", 12}, {"EventDate", NRVDate::fromUnix(kMarch1At081530)},
                                        {"eventZTNAStatus", 0}}),
                                     D({{"eventType", 12}, {"EventDate", NRVDate::fromUnix(kMarch1At081530 + 20)},
                                        {"eventZTNAStatus", 0}})})},
                       {"ZTNAEvents", A({D({{"eventType", 0},
                                            {"eventParameters", "{\"appName\":\"wiki\"}"},
                                            {"eventDate", kMarch1At081530},
                                            {"eventZTNAStatus", 3}}),
                                         "not an event"})}}),
                    Format::Binary);

    const auto report = tree.report();
    ASSERT_TRUE(report.is_object());
    // The section stays green even though one service is "Stopped" and shown with state "unknown".
    EXPECT_EQ(report["Services"], J(R"J({"Background Processes": {
        "a-daemon": {"state": "unknown", "value": "Stopped"},
        "b-agent": {"state": "green", "value": "Running"}}, "state": "green"})J"));
    // Times are printed with an explicit "(UTC+0000)" offset, here the list's LastUpdate value.
    // The green latest update sets the section state.
    EXPECT_EQ(report["Update"], J(R"J({
        "Update Status": {"Latest Update": {"state": "green", "value": "Succeeded at 08:15:30 Mar 01, 2024 (UTC+0000)"}},
        "Connection Details": {
          "Update Location": {"state": "blue", "value": "Update Cache"},
          "Proxy": {"state": "blue", "value": "Using system settings"},
          "Server": {"state": "blue", "value": ""},
          "Server Address": {"state": "blue", "value": "10.0.0.9"}},
        "state": "green"})J"));
    // The yellow last communication lifts the section to yellow. Username and tenant rows appear
    // only because the list sets them.
    EXPECT_EQ(report["Management Communication"], J(R"J({
        "Management Communication": {
          "Last Communication": {"state": "yellow",
            "value": "Failed with error \"Service Unavailable\" (503) at 09:00:00 Mar 01, 2024 (UTC+0000)"},
          "Last Successful": {"state": "blue", "value": "08:00:00 Mar 01, 2024 (UTC+0000)"}},
        "Connection Details": {
          "Server": {"state": "blue", "value": "https://mcs.example"},
          "Server Address": {"state": "blue", "value": "10.0.0.5"},
          "Proxy": {"state": "blue", "value": "proxy:3128"},
          "Proxy Username": {"state": "blue", "value": "bob"}},
        "Customer ID": {"state": "blue", "value": "T-9"},
        "state": "yellow"})J"));
    // The System section stays blue whatever its rows say.
    EXPECT_EQ(report["System"], J(R"J({
        "Version": {"state": "blue", "value": "11.2.0"},
        "This Computer": {
          "Username": {"state": "blue", "value": "CORP\\alice"},
          "Computer Name": {"state": "blue", "value": "mac-01"},
          "Proxy Configuration": {"state": "blue", "value": "10.1.2.3:8080"},
          "Operating System Version": {"state": "blue", "value": "macOS Sonoma (14.5)"},
          "Endpoint ID": {"state": "blue", "value": "E-1"},
          "Proxy Username": {"state": "blue", "value": "pu"}},
        "Products": {
          "Nerova Extended Protection": {"state": "blue", "value": "Installed"},
          "Nerova Encryption": {"state": "blue", "value": "Not Installed"},
          "Nerova LiveQuery": {"state": "blue", "value": "Not Installed"},
          "Nerova Anti-Virus": {"state": "blue", "value": "Installed"}},
        "state": "blue"})J"));
    // "nav1" becomes the "Anti-Virus" row, with its ISO timestamp reformatted. "abc12" and "abc7"
    // lose their digits and share one "abc" row, which keeps d2, the value of "abc7". A value that
    // is not a date, such as "d2", is shown as it stands.
    EXPECT_EQ(report["Policy"], J(R"J({"Most Recent Policy Update": {
        "Anti-Virus": {"state": "blue", "value": "08:15:30 Mar 01, 2024 (UTC+0000)"},
        "abc": {"state": "blue", "value": "d2"}}, "state": "blue"})J"));
    // Only the timer sentence is checked. The other captive portal texts are pinned by the
    // defaults test.
    EXPECT_TRUE(report["Captive Portal Mode"]["Captive Portal Mode"].contains(
        "Your endpoint will automatically deactivate Captive Portal Mode after 10 minutes, and must be manually "
        "re-activated if you require more time to connect to the Wi-Fi network."));
    // One red row among several parts makes the whole Prerequisites section red. The Web
    // Configuration part appears with HTTPS decryption on and reports the certificate as not
    // installed.
    EXPECT_EQ(report["Prerequisites"], J(R"J({
        "Permissions": {"Transparent Proxy": {"state": "green", "value": ""},
                        "Content Filter": {"state": "red", "value": ""}},
        "Full Disk Access": {"Custom": {"state": "red", "value": ""},
                             "Nerova Cleaner": {"state": "red", "value": ""},
                             "Nerova Updater": {"state": "green", "value": ""}},
        "System Extensions": {"Nerova Scan Extension": {"state": "red", "value": ""},
                              "Nerova Network Extension": {"state": "green", "value": ""}},
        "Packet Tunnel": {"state": "red", "value": ""},
        "Web Configuration": {"Certificate Status": {"state": "red", "value": "Certificate not installed"}},
        "state": "red"})J"));
    // Each ZTNA row is keyed by its local-time minute followed by its text. One red event makes
    // the section red.
    EXPECT_EQ(report["ZTNA"], J(R"J({
        "ZTNA Sessions": {"Reset all session information.": {"state": "blue", "value": ""}},
        "ZTNA Events": {
          "Mar 1, 2024, 8:15 AM ZTNA policy not found": {"state": "green", "value": ""},
          "Mar 1, 2024, 8:15 AM ZTNA policy not found (2)": {"state": "green", "value": ""},
          "Mar 1, 2024, 8:15 AM Access to wiki denied": {"state": "red", "value": ""}},
        "state": "red"})J"));
    // Health State is red here, as it is with no lists at all.
    EXPECT_EQ(report["Health State"], J(R"J({"state": "red"})J"));
}

TEST(WCKSnapshotGenerator, UnusableSystemListsFallBackToTheUserListsAndPlwIsMerged) {
    wcktest::Tree tree;
    // Garbage bytes and an array root: both count as absent.
    testsupport::writeText(tree.systemPreferences("com.nerova.mcs.plist"), "\x00\x01garbage<plist>");
    // The system list is unreadable, so the user's list is read in full. Its empty NRVMcsHostName
    // leaves the Computer Name at the same default that an empty tree shows (checked below).
    tree.userList("com.nerova.mcs.plist", D({{"NRVMcsEndpointUUID", "from-user"}, {"NRVMcsHostName", ""}}));
    // A well-formed list whose root is an array counts as absent, just like garbage. The user's
    // binary list then supplies the version.
    tree.systemList("com.nerova.qrb.plist", A({"not", "a", "dictionary"}));
    tree.userList("com.nerova.qrb.plist", D({{"MarketingVersion", "9.9"}}), Format::Binary);
    // Nesting far past what the reader accepts: refused, never a crash.
    std::string deep = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">";
    // Five thousand nested dictionaries are opened and then closed. The heartbeat list is refused,
    // so the Background Processes object stays empty.
    for (int i = 0; i < 5000; ++i) deep += "<dict><key>HeartbeatHealth</key>";
    deep += "<string>x</string>";
    for (int i = 0; i < 5000; ++i) deep += "</dict>";
    testsupport::writeText(tree.systemPreferences("com.nerova.hbt.plist"), deep + "</plist>");
    // Wrongly typed values select the defaults.
    tree.systemList("com.nerova.swc.plist", D({{"CaptivePortalModeTimerLengthInSeconds", "600"}}));
    // The system plw keeps its own keys; empty feature lists are filled from the user's.
    tree.systemList("com.nerova.plw.plist", D({{"InstalledFeatures", A({})}, {"LastProxyUsed", "sys-proxy"}}));
    // The user's LastProxyUsed and LastUpdate are ignored: the report keeps the system's proxy and
    // the "No updates attempted" default. Only the empty InstalledFeatures is filled from the
    // user's list, which makes ZTNA installed.
    tree.userList("com.nerova.plw.plist",
                  D({{"InstalledFeatures", A({"ZTNA"})}, {"LastProxyUsed", "user-proxy"}, {"LastUpdate", "yesterday"}}));

    const auto report = tree.report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["System"]["This Computer"]["Endpoint ID"]["value"], "from-user");
    EXPECT_EQ(report["System"]["This Computer"]["Computer Name"]["value"], "Test Mac");
    EXPECT_EQ(report["System"]["Version"]["value"], "9.9");
    EXPECT_EQ(report["System"]["Products"]["Nerova ZTNA"]["value"], "Installed");
    EXPECT_EQ(report["Services"]["Background Processes"], J("{}"));
    EXPECT_TRUE(report["Captive Portal Mode"]["Captive Portal Mode"].contains(
        "Your endpoint will automatically deactivate Captive Portal Mode after 5 minutes, and must be manually "
        "re-activated if you require more time to connect to the Wi-Fi network."));
    EXPECT_EQ(report["Update"]["Connection Details"]["Proxy"]["value"], "sys-proxy");
    EXPECT_EQ(report["Update"]["Update Status"]["Latest Update"]["value"], "No updates attempted");
    // With the heartbeat list refused, System Extensions holds only the network extension row, and
    // it is red.
    EXPECT_EQ(report["Prerequisites"]["System Extensions"],
              J(R"J({"Nerova Network Extension": {"state": "red", "value": ""}})J"));
    // ZTNA is installed but its list is missing: the section is still there.
    EXPECT_EQ(report["ZTNA"], J(R"J({
        "ZTNA Sessions": {"Reset all session information.": {"state": "blue", "value": ""}},
        "ZTNA Events": {}, "state": "green"})J"));
}

// NRV_SYSTEM_ROOT points the system lists at the fixture tree. HOME is an empty temporary folder,
// so no user list is found. TZ=UTC keeps the printed times fixed.
TEST(WCKSnapshotGenerator, SampleProductTreeFillsEverySection) {
    testsupport::TempDir dir;
    // The checks below sample each section rather than pin the whole report, so the fixture can
    // grow without editing this test.
    testsupport::ScopedEnv root("NRV_SYSTEM_ROOT", std::string(NRV_FIXTURES_DIR) + "/sample-root");
    testsupport::ScopedEnv home("HOME", dir.path());
    testsupport::ScopedEnv tz("TZ", std::string("UTC"));
    const std::string path = dir / "Nerova Wellcheck.log";
    // writeSnapshot writes the JSON report to the given path and returns whether that worked. The
    // file is then parsed back, as a reader of the log would do.
    ASSERT_TRUE(WCKSnapshotGenerator::writeSnapshot(path));
    const auto report = nlohmann::json::parse(testsupport::readText(path));

    for (const char* key : {"Services", "Update", "Management Communication", "Health State", "System", "Policy",
                            "Captive Portal Mode", "Prerequisites", "ZTNA"})
        EXPECT_TRUE(report.contains(key)) << key;
    EXPECT_EQ(report["Services"]["state"], "red");
    EXPECT_EQ(report["Update"]["state"], "green");
    EXPECT_EQ(report["Management Communication"]["state"], "yellow");
    // The sample tree sets a relay, so this row appears here, unlike in the full-tree test where
    // NRVMcsLastMRUsed is empty.
    EXPECT_EQ(report["Management Communication"]["Connection Details"]["Message Relay"]["value"],
              "relay.sample.lan:8190");
    EXPECT_EQ(report["System"]["Products"]["Nerova ZTNA"]["value"], "Installed");
    EXPECT_EQ(report["Policy"]["Most Recent Policy Update"]["custom"]["value"], "09:00:00 Feb 27, 2024 (UTC+0000)");
    for (const char* part : {"Permissions", "Full Disk Access", "System Extensions", "Packet Tunnel", "Web Configuration"})
        EXPECT_TRUE(report["Prerequisites"].contains(part)) << part;
    // The sample ZTNA list gives five event rows, and at least one of them is red, which makes the
    // section red.
    EXPECT_EQ(report["ZTNA"]["ZTNA Events"].size(), 5u);
    EXPECT_EQ(report["ZTNA"]["state"], "red");
    EXPECT_EQ(report["Health State"]["state"], "red");
}

// Captures the messages sent to the two indicate methods instead of passing them to StatusLogger.
// The writer tests can then assert on the exact success and warning texts.
class RecordingLogger : public StatusLogger {
public:
    // The log path is only handed on to StatusLogger; nothing here writes to it.
    explicit RecordingLogger(std::string log) : StatusLogger(std::move(log)) {}
    void indicateSuccess(const std::string& message) override { successes.push_back(message); }
    void indicateWarning(const std::string& message) override { warnings.push_back(message); }
    // Kept public so the tests can compare them directly with expected vectors.
    std::vector<std::string> successes, warnings;
};

// The first write must create the nested folder staging/sub. The second must replace a stale
// partial report.
TEST(WCKSnapshotWriter, WritesTheReportIntoANewFolderAndReplacesAnOldOne) {
    wcktest::Tree tree;
    const std::string folder = tree.dir() / "staging/sub";
    auto logger = std::make_shared<RecordingLogger>(tree.dir() / "collection.log");

    // The catalogue row's folder is relative to the staging folder.
    WCKSnapshotWriter("sub", logger, tree.dir() / "staging").performWCKLogsWrite();
    // A truncated report is left in place between the two runs. The JSON parse below fails unless
    // the second write fully replaces it.
    testsupport::writeText(folder + "/Nerova Wellcheck.log", "half a report");
    // Each write builds a new WCKSnapshotWriter with the same relative folder and staging root.
    WCKSnapshotWriter("sub", logger, tree.dir() / "staging").performWCKLogsWrite();

    // Each run reports success once, so two runs give two identical messages.
    EXPECT_EQ(logger->successes, std::vector<std::string>(2, "Wrote Nerova Wellcheck.log from plists"));
    EXPECT_TRUE(logger->warnings.empty());
    const auto json = nlohmann::json::parse(testsupport::readText(folder + "/Nerova Wellcheck.log"));
    EXPECT_EQ(json["Health State"]["state"], "red");
    // Nothing but the report is left behind (no temporary file).
    const auto entries = platform::fs::contentsOfDirectory(folder, false);
    // Exactly one entry proves the write leaves no temporary or extra file beside the report.
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    // The file name is fixed by the writer rather than passed in by the caller.
    EXPECT_EQ(entries->front().name, "Nerova Wellcheck.log");
}

// staging/plainfile is a regular file, so the folder "plainfile/sub" cannot be created below it.
TEST(WCKSnapshotWriter, AFolderThatCannotBeMadeGivesTheWarning) {
    wcktest::Tree tree;
    testsupport::writeText(tree.dir() / "staging/plainfile", "x");
    auto logger = std::make_shared<RecordingLogger>(tree.dir() / "collection.log");

    // Fails to make the folder and reports the failure through the logger as a warning.
    WCKSnapshotWriter("plainfile/sub", logger, tree.dir() / "staging").performWCKLogsWrite();
    // Without a logger the failure is silent and harmless.
    WCKSnapshotWriter("plainfile/sub", nullptr, tree.dir() / "staging").performWCKLogsWrite();

    // A single warning, and no success, shows that the second run, which has no logger, logged
    // nothing and did not crash.
    EXPECT_TRUE(logger->successes.empty());
    EXPECT_EQ(logger->warnings, std::vector<std::string>{"Could not generate Nerova Wellcheck.log from plists"});
}

}  // namespace

// The installed features: the system and user update lists merged key by
// key, then the first non-empty of InstalledFeatures,
// InstallerProcessedFeatures and LastUpdateEventData.features, with the log
// line that says which one was used.
TEST(WCKSnapshotGenerator, FeatureSetFallbacksAndTheUserMerge) {
    // A default NRVValue is null. In the table it means "write no list", so both the system list
    // and the user list can be left out.
    const NRVValue none;  // no list at all
    // One row per fallback path. Each row gives the lists to write, the feature set expected from
    // the merged list, and the single "WCK:" log line that names the source used.
    struct Case {
        const char* name;
        NRVValue system;
        NRVValue user;
        // Duplicates and non-string entries are dropped before the count. The first row's "XPD",
        // "XPD", 3 gives {"XPD"} and "(1 features)".
        std::set<std::string> features;
        // The "no list" row still logs the last fallback, with a count of 0.
        const char* logLine;
    } cases[] = {
        {"system installed features win", D({{"InstalledFeatures", A({"XPD", "XPD", 3})}}),
         D({{"InstalledFeatures", A({"AV"})}}), {"XPD"}, "WCK: using InstalledFeatures (1 features)"},
        {"empty system list filled from the user", D({{"InstalledFeatures", A({})}}),
         D({{"InstalledFeatures", A({"AV", "ZTNA"})}}), {"AV", "ZTNA"}, "WCK: using InstalledFeatures (2 features)"},
        {"installer features when none installed", D({{"InstallerProcessedFeatures", A({"MDR"})}}), none, {"MDR"},
         "WCK: InstalledFeatures empty, falling back to InstallerProcessedFeatures (1 features)"},
        {"installer features from the user", D({{"InstalledFeatures", A({1})}}),
         D({{"InstallerProcessedFeatures", A({"AV"})}}), {"AV"},
         "WCK: InstalledFeatures empty, falling back to InstallerProcessedFeatures (1 features)"},
        {"last update event as the last resort", D({{"LastUpdateEventData", D({{"features", A({"AV", "LIVEQUERY"})}})}}),
         none, {"AV", "LIVEQUERY"}, "WCK: falling back to LastUpdateEventData.features (2 features)"},
        {"last update event taken from the user when the system lacks the key", D({{"LastProxyUsed", "p"}}),
         D({{"LastUpdateEventData", D({{"features", A({"DISKENCRYPTION"})}})}}), {"DISKENCRYPTION"},
         "WCK: falling back to LastUpdateEventData.features (1 features)"},
        {"the system's last update event stays even when unusable", D({{"LastUpdateEventData", "text"}}),
         D({{"LastUpdateEventData", D({{"features", A({"AV"})}})}}), {},
         "WCK: falling back to LastUpdateEventData.features (0 features)"},
        {"user list alone", none, D({{"InstalledFeatures", A({"AV"})}}), {"AV"}, "WCK: using InstalledFeatures (1 features)"},
        {"no list", none, none, {}, "WCK: falling back to LastUpdateEventData.features (0 features)"},
    };
    // Each case gets a fresh tree, so lists from one row never leak into the next.
    for (const Case& c : cases) {
        wcktest::Tree tree;
        if (!c.system.isNull()) tree.systemList("com.nerova.plw.plist", c.system);
        if (!c.user.isNull()) tree.userList("com.nerova.plw.plist", c.user, Format::Binary);
        // The capture sink is installed before loadPlwPlist, so lines from both the load and the
        // feature choice are seen.
        auto sink = std::make_shared<platform::log::CaptureSink>();
        platform::log::setSink(sink);
        const auto plw = WCKSnapshotGenerator::loadPlwPlist();
        // loadPlwPlist yields a value exactly when at least one of the two lists exists.
        EXPECT_EQ(plw.has_value(), !c.system.isNull() || !c.user.isNull()) << c.name;
        // A null pointer stands for "no list" and must give an empty set, not a crash.
        EXPECT_EQ(WCKSnapshotGenerator::effectiveFeatureSet(plw ? &*plw : nullptr), c.features) << c.name;
        // The sink is cleared before the asserts, so a failed ASSERT cannot leave the capture
        // installed for later tests.
        platform::log::setSink(nullptr);
        // Only the report's own lines: queues of other tests' objects may
        // still log into the process's sink.
        std::vector<platform::log::Record> records;
        for (const auto& record : sink->records())
            if (record.message.rfind("WCK:", 0) == 0) records.push_back(record);
        // Exactly one line per run: the chosen source is logged once, never once per fallback
        // tried.
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].message, c.logLine) << c.name;
    }
    // Other keys come from the system list alone.
    wcktest::Tree tree;
    // Only the system list sets LastProxyUsed.
    tree.systemList("com.nerova.plw.plist", D({{"LastProxyUsed", "system"}}));
    // The user's list sets LastProxyUsed and also LastUpdate, which the system list lacks.
    tree.userList("com.nerova.plw.plist", D({{"LastProxyUsed", "user"}, {"LastUpdate", "yesterday"}}));
    const auto plw = WCKSnapshotGenerator::loadPlwPlist();
    ASSERT_TRUE(plw);
    // The user's LastUpdate is not merged in, even though the system list lacks it. Taken with the
    // table above, the merge only reaches the feature keys.
    EXPECT_EQ(plw->keys(), std::vector<std::string>{"LastProxyUsed"});
    EXPECT_EQ(*plw->find("LastProxyUsed"), NRVValue("system"));
}

// Hostile but well-formed lists: each still gives a finished report, and
// what can be shown is shown.
TEST(WCKSnapshotGenerator, HostileListsStillGiveAFinishedReport) {
    // Each list below stresses one reader limit. The test then checks that the values that can
    // still be read reach the report.
    wcktest::Tree tree;
    // An empty system list counts as absent; the user's is read instead.
    testsupport::writeText(tree.systemPreferences("com.nerova.mcs.plist"), "");
    // The empty system file counts as absent, and the user's list supplies the Endpoint ID.
    tree.userList("com.nerova.mcs.plist", D({{"NRVMcsEndpointUUID", "from-user"}}));
    // A list of 100,000 keys, the one that matters last.
    NRVDictionary many;
    // With 100,000 keys before it, MarketingVersion is set last. It must still be found, so
    // lookups cannot stop after some number of keys.
    for (int i = 0; i < 100000; ++i) many.set("key" + std::to_string(i), i);
    many.set("MarketingVersion", "10.1");
    tree.systemList("com.nerova.qrb.plist", many, Format::Binary);
    // InstalledFeatures names ZTNA, so the ZTNA section is built from the event list below.
    tree.systemList("com.nerova.plw.plist", D({{"InstalledFeatures", A({"ZTNA"})}}));
    // Event dates far before 1901 and after 2100, and parameters nested
    // 100,000 deep (refused, so the event shows its text without them).
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The third event's parameters are refused as too deep. Its row falls back to the generic "App
    // access denied" text, without an app name.
    tree.systemList("com.nerova.nsg.ztna.plist",
                    D({{"Events", A({D({{"eventType", 12}, {"EventDate", NRVDate::fromUnix(-3786825600.0)}}),
                                     D({{"eventType", 12}, {"EventDate", NRVDate::fromUnix(7258118400.0)}}),
                                     D({{"eventType", 0}, {"EventDate", NRVDate::fromUnix(0)},
                                        {"eventParameters", "{\"appName\":" + deep + "}"}})})}}),
                    Format::Binary);

    const auto report = tree.report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["System"]["This Computer"]["Endpoint ID"]["value"], "from-user");
    EXPECT_EQ(report["System"]["Version"]["value"], "10.1");
    std::vector<std::string> rows;
    // items() walks the JSON object. The keys are collected and sorted before the comparison, so
    // the test does not depend on the order in which rows come back.
    for (const auto& [key, value] : report["ZTNA"]["ZTNA Events"].items()) rows.push_back(key);
    std::sort(rows.begin(), rows.end());  // the JSON reader here sorts keys
    EXPECT_EQ(rows, (std::vector<std::string>{"Jan 1, 1850, 12:00 AM ZTNA policy not found",
                                              "Jan 1, 1970, 12:00 AM App access denied",
                                              "Jan 1, 2200, 12:00 AM ZTNA policy not found"}));
}

// Texts of the lists reach the report, which support reads on a terminal:
// controls, C1 controls and malformed bytes show escaped, in row names too.
TEST(WCKSnapshotGenerator, TextsFromListsAreShownEscaped) {
    // Each list puts raw control bytes into a value that reaches the report: an escape sequence, a
    // bell, CR and LF, a C1 byte and DEL.
    wcktest::Tree tree;
    // The host name holds ESC and BEL, which must come back as the text \x1B and \x07.
    tree.systemList("com.nerova.mcs.plist", D({{"NRVMcsHostName", "mac\x1b]0;owned\x07"},
                                               {"NRVMcsLastLoggedInUserWithDomain", "user\nname\r"}}));
    tree.systemList("com.nerova.qrb.plist", D({{"MarketingVersion", "10.1\xc2\x9b" "31m\x7f"}}));
    tree.systemList("com.nerova.plw.plist", D({{"InstalledFeatures", A({"ZTNA"})}}));
    tree.systemList("com.nerova.nsg.ztna.plist",
                    D({{"Events", A({D({{"eventType", 0}, {"EventDate", NRVDate::fromUnix(0)},
                                        {"eventParameters", "{\"appName\":\"app\\u001b[2J\"}"}})})}}));
    const auto report = tree.report();
    ASSERT_TRUE(report.is_object());
    const auto& computer = report["System"]["This Computer"];
    EXPECT_EQ(computer["Computer Name"]["value"], "mac\\x1B]0;owned\\x07");
    EXPECT_EQ(computer["Username"]["value"], "user\\nname\\r");
    EXPECT_EQ(report["System"]["Version"]["value"], "10.1\\u009B31m\\x7F");
    std::string rows;
    for (const auto& [key, value] : report["ZTNA"]["ZTNA Events"].items()) rows += key + "\n";
    // The check runs on row names, not values, because the app name becomes part of the event's
    // key.
    EXPECT_NE(rows.find("\\x1B[2J"), std::string::npos) << rows;

    // report() leaves the written file in the staging folder. Reading that file back checks the
    // bytes on disk, not just the parsed JSON.
    const std::string file = testsupport::readText(tree.dir() / "staging/Nerova Wellcheck.log");
    // The explicit length of 4 bounds the search set to the four bytes ESC, DEL, BEL and CR.
    EXPECT_EQ(file.find_first_of(std::string("\x1b\x7f\x07\r", 4)), std::string::npos);
    // The two-byte UTF-8 form of the C1 byte must not appear anywhere in the file.
    EXPECT_EQ(file.find("\xc2\x9b"), std::string::npos);
}

// A list whose nesting hides from a careless count (here behind a comment
// opener in an attribute value) is unreadable like any malformed list: the
// report is the one without it, and the run goes on.
TEST(WCKSnapshotGenerator, ListWithHiddenNestingCountsAsAbsent) {
    // Baseline report from an empty tree, built in its own scope. It is compared with the result
    // after unreadable lists are planted.
    nlohmann::json without;
    {
        wcktest::Tree tree;
        without = tree.report();
    }
    // A fresh tree: nothing from the baseline run remains here.
    wcktest::Tree tree;
    // 200,000 levels: enough for the parser's recursive free to run out of stack.
    std::string deep = "<plist><array a=\"<!--\">";
    // The real nesting is 200,000 arrays. A scanner that treated the "<!--" inside the attribute
    // as a comment opener would skip everything up to the "-->" in the final string and see no
    // nesting at all.
    for (int i = 0; i < 200000; ++i) deep += "<array>";
    for (int i = 0; i < 200000; ++i) deep += "</array>";
    deep += "<string>--></string></array></plist>";
    // The same list is written to both the system and the user copies of two lists, so no fallback
    // can supply either of them.
    for (const char* name : {"com.nerova.mcs.plist", "com.nerova.plw.plist"}) {
        testsupport::writeText(tree.systemPreferences(name), deep);
        testsupport::writeText(tree.userPreferences(name), deep);
    }
    // The report must equal the empty-tree baseline exactly: the hidden nesting changes no value.
    EXPECT_EQ(tree.report(), without);
}

// A user's home is the user's to arrange: a list there is read only when it
// is a regular file of that user's (or root's) reached without a link, so
// that no link, hard link or file dropped into an open folder brings another
// user's list (and its proxy account) into root's report.
TEST(WCKSnapshotGenerator, PreferenceListsAreReadOnlyAsTheirOwnersLeftThem) {
    // The cases chown files to other users, which needs root, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "lists of other users need root";
    constexpr uid_t kUser = 65534;   // the home's owner, who started the run through sudo
    constexpr uid_t kOther = 12345;  // another user, whose list must stay out
    // SUDO_UID names the user whose home may supply lists.
    testsupport::ScopedEnv sudo("SUDO_UID", std::to_string(kUser));
    const NRVValue mine = D({{"ProxyConfiguration", D({{"ProxyURL", "users.proxy"}, {"ProxyPort", 3128},
                                                        {"ProxyUserName", "user-account"}})}});
    // The other user's list carries a password. The checks below search the whole dump for its
    // proxy and account, not just one field.
    const NRVValue theirs = D({{"ProxyConfiguration", D({{"ProxyURL", "others.proxy"}, {"ProxyPort", 8080},
                                                          {"ProxyUserName", "other-account"},
                                                          {"ProxyPassword", "other-password"}})}});
    const std::string plw = "com.nerova.plw.plist";
    // plant builds one layout in the tree. shown is the proxy the report should print, and an
    // empty string means the default text.
    struct Case {
        const char* name;
        std::function<void(const wcktest::Tree&)> plant;
        const char* shown;  // the proxy the report shows, "" for none
    } cases[] = {
        {"the user's own list", [&](const wcktest::Tree& t) { t.userList(plw, mine); }, "users.proxy:3128"},
        {"root's list in the user's home",
         [&](const wcktest::Tree& t) {
             t.userList(plw, mine);
             // A list owned by root inside the user's home is still read.
             lchown(t.userPreferences(plw).c_str(), 0, 0);
         },
         "users.proxy:3128"},
        {"a link to another user's list",
         [&](const wcktest::Tree& t) {
             // The link itself becomes the user's in the loop below. Even so, the list it reaches
             // belongs to another user and must stay out.
             std::filesystem::create_symlink(t.dir() / "other/list.plist", t.userPreferences(plw));
         },
         ""},
        {"another user's list in the user's folder",
         [&](const wcktest::Tree& t) {
             t.userList(plw, theirs);
             // The file sits in the user's folder but is owned by another user, so it is skipped.
             lchown(t.userPreferences(plw).c_str(), kOther, kOther);
         },
         ""},
        {"a preferences folder that links to another user's folder",
         [&](const wcktest::Tree& t) {
             // The whole Preferences folder is replaced by a link to the other user's folder, and
             // a copy of their list is placed there under the product name.
             std::filesystem::remove_all(t.dir() / "home/Library/Preferences");
             std::filesystem::create_directory_symlink(t.dir() / "other", t.dir() / "home/Library/Preferences");
             std::filesystem::copy_file(t.dir() / "other/list.plist", t.dir() / ("other/" + plw));
             lchown((t.dir() / ("other/" + plw)).c_str(), kOther, kOther);
         },
         ""},
        // Hard links are made here as root, as a user could where hard links
        // to others' files are allowed (fs.protected_hardlinks=0).
        {"a hard link to a list of root's in the user's folder",
         [&](const wcktest::Tree& t) {
             // Root owns the linked file, an owner that is otherwise accepted, yet the hard link
             // in the user's folder must not be read.
             wcktest::Tree::write(t.dir() / "root-only/list.plist", theirs, Format::XML);
             ASSERT_EQ(::link((t.dir() / "root-only/list.plist").c_str(), t.userPreferences(plw).c_str()), 0);
         },
         ""},
        {"a hard link to a list of root's in a system folder all may write",
         [&](const wcktest::Tree& t) {
             wcktest::Tree::write(t.dir() / "root-only/list.plist", theirs, Format::XML);
             std::filesystem::create_directories(t.dir() / "root/Library/Preferences");
             ::chmod((t.dir() / "root/Library/Preferences").c_str(), 01777);
             // A hard link to a root-owned list in a system folder that anyone may write to must
             // also be refused.
             ASSERT_EQ(::link((t.dir() / "root-only/list.plist").c_str(), t.systemPreferences(plw).c_str()), 0);
         },
         ""},
        {"a home another user started the run in",
         [&](const wcktest::Tree& t) {
             t.userList(plw, mine);
             // SUDO_UID now names another user, so the home no longer belongs to the user who
             // started the run. Its own list is not read.
             setenv("SUDO_UID", std::to_string(kOther).c_str(), 1);
         },
         ""},
        {"a system list that links to another user's list, beside the user's own",
         [&](const wcktest::Tree& t) {
             std::filesystem::create_directories(t.dir() / "root/Library/Preferences");
             // The system copy is a link and is refused. The user's own list beside it is still
             // read.
             std::filesystem::create_symlink(t.dir() / "other/list.plist", t.systemPreferences(plw));
             t.userList(plw, mine);
         },
         "users.proxy:3128"},
    };
    // Each case starts from a fresh tree with the other user's list planted at a fixed path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wcktest::Tree tree;
        std::filesystem::create_directories(tree.dir() / "home/Library/Preferences");
        wcktest::Tree::write(tree.dir() / "other/list.plist", theirs, Format::XML);
        // Mode 0600 and the other user's ownership make this a list only that user and root can
        // read.
        chmod((tree.dir() / "other/list.plist").c_str(), 0600);
        lchown((tree.dir() / "other/list.plist").c_str(), kOther, kOther);
        // Planting runs before the ownership fix-up below, so links made by plant end up owned by
        // the user as well.
        c.plant(tree);
        // Everything below the home is the user's, the links too.
        for (const auto& path : {tree.dir() / "home", tree.dir() / "home/Library", tree.dir() / "home/Library/Preferences"})
            lchown(path.c_str(), kUser, kUser);
        // Only when the list is a link is its owner changed. Regular files keep the owner their
        // case gave them.
        if (std::filesystem::is_symlink(tree.userPreferences(plw))) lchown(tree.userPreferences(plw).c_str(), kUser, kUser);

        const auto report = tree.report();
        // SUDO_UID is restored before the asserts. A case that changed it then cannot affect later
        // cases, even if an assert fails.
        setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
        ASSERT_TRUE(report.is_object());
        const std::string text = report.dump();
        // The whole report is searched, so the other user's values can appear nowhere, not only in
        // the proxy row.
        EXPECT_EQ(text.find("others.proxy"), std::string::npos);
        EXPECT_EQ(text.find("other-account"), std::string::npos);
        const auto& computer = report["System"]["This Computer"];
        // shown points to an empty string for cases with no proxy. Its first character is then
        // NUL, and the default text is expected instead.
        if (*c.shown) {
            EXPECT_EQ(computer["Proxy Configuration"]["value"], c.shown);
        } else {
            EXPECT_EQ(computer["Proxy Configuration"]["value"], "No proxy configured in policy");
        }
    }
}

// The system's lists are trust inputs: a system root named by a variable a
// sudo kept can be a tree a user made, and a list of root's moved into it
// (or one anyone may change) must not speak for the product; the user's own
// list is read instead.
TEST(WCKSnapshotGenerator, SystemListsAreReadOnlyFromATreeNoOtherUserCanChange) {
    // Making a tree owned by another user needs root.
    if (geteuid() != 0) GTEST_SKIP() << "a tree of another user's needs root";
    constexpr uid_t kUser = 65534;
    const std::string plw = "com.nerova.plw.plist";
    // Each case weakens one part of the system path. proxy is the value the report should then
    // show.
    struct Case {
        const char* name;
        std::function<void(const wcktest::Tree&)> change;
        const char* proxy;  // what the report shows
    } cases[] = {
        {"root's list in root's tree", [](const wcktest::Tree&) {}, "sys-proxy"},
        {"root's list in a system root a user made",
         [](const wcktest::Tree& t) { ASSERT_EQ(::chown((t.dir() / "root").c_str(), kUser, kUser), 0); },
         "user-proxy"},
        {"root's list in a preferences folder a user owns",
         [](const wcktest::Tree& t) {
             ASSERT_EQ(::chown((t.dir() / "root/Library/Preferences").c_str(), kUser, kUser), 0);
         },
         "user-proxy"},
        {"a preferences folder its group may write",
         [](const wcktest::Tree& t) { ASSERT_EQ(::chmod((t.dir() / "root/Library/Preferences").c_str(), 0775), 0); },
         "user-proxy"},
        {"a list anyone may write",
         [&](const wcktest::Tree& t) { ASSERT_EQ(::chmod(t.systemPreferences(plw).c_str(), 0666), 0); },
         "user-proxy"},
    };
    // Both lists are written in every case. A system list that is refused leaves the user's
    // LastProxyUsed in the report.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wcktest::Tree tree;
        // The system proxy is shown only when the whole system path stays root's and no one else
        // can write to it.
        tree.systemList(plw, D({{"LastProxyUsed", "sys-proxy"}}));
        tree.userList(plw, D({{"LastProxyUsed", "user-proxy"}}));
        // Runs after both lists exist, so the change applies to a finished tree.
        c.change(tree);
        const auto report = tree.report();
        ASSERT_TRUE(report.is_object());
        // "sys-proxy" means the system list was read; "user-proxy" means it was refused and the
        // user's list was used instead.
        EXPECT_EQ(report["Update"]["Connection Details"]["Proxy"]["value"], std::string(c.proxy));
    }
}

// A FIFO as a list: the read neither waits for a writer nor opens the FIFO,
// which would wake a writer waiting in its own open and tell it the moment
// root reads (a signal to time a swap by).
TEST(WCKSnapshotGenerator, AFIFOAsAListIsNeitherWaitedForNorOpened) {
    // A FIFO stands where the user's update list should be.
    wcktest::Tree tree;
    const std::string fifo = tree.userPreferences("com.nerova.plw.plist");
    std::filesystem::create_directories(tree.dir() / "home/Library/Preferences");
    // Mode 0600 makes the FIFO the test user's own. Its type alone must make the reader skip it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer's thread id is kept so its kernel wait state can be read from /proc.
    std::atomic<pid_t> writerThread{0};
    std::atomic<bool> writerWoke{false};
    // The writer's write-only open blocks until some reader opens the FIFO.
    std::thread writer([&] {
        // gettid gives the thread id used in /proc/self/task, which a pid alone would not reach.
        writerThread = static_cast<pid_t>(gettid());
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        // Set only once open returns, which happens only when a reader has opened the FIFO.
        writerWoke = true;
        if (fd >= 0) close(fd);
    });
    // The writer is inside its open, waiting for a reader.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // "wait_for_partner" in the thread's wchan shows it is blocked inside the FIFO open.
            // Once it shows, any open by the loader would release it.
            return writerThread != 0 &&
                   testsupport::readText("/proc/self/task/" + std::to_string(writerThread) + "/wchan") ==
                       "wait_for_partner";
        },
        std::chrono::seconds(30)));

    // The load is timed to show it did not block on the FIFO.
    const auto start = std::chrono::steady_clock::now();
    // The FIFO is not a list, so no value is returned.
    EXPECT_FALSE(WCKSnapshotGenerator::loadPlwPlist());
    // Ten seconds is far beyond a normal read. A load that waited for a writer would run past it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A reader's open wakes the writer at once; a short wait that sees no
    // wake-up is all this can show.
    EXPECT_FALSE(testsupport::waitUntil([&] { return writerWoke.load(); }, std::chrono::milliseconds(300)))
        << "the FIFO was opened";

    // A non-blocking read-only open releases the writer, so join below can return.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
    // Without the open above, this join would wait forever.
    writer.join();
    // Closed only after the join, once the writer no longer needs a reader.
    close(reader);
}
