/*
 * Tests the telemetry broker: building the dated upload URL, refusing bad input, uploading to
 * local test servers, the failure texts, and escaping caller text in log lines. `send` runs
 * sendTelemetry and requires its completion to run exactly once before the call returns, so every
 * check reads the reply text directly. For uploads, an observer child process listens for the
 * broker's notification, and `uploads` fetches the requests the local server recorded so their
 * path, headers and body can be checked.
 */
#include "net/broker/NRVTelemetryBroker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "net/BrokerTestSupport.h"
#include "foundation/NRVDateFormatter.h"
#include "platform/log/LogStore.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;
using brokertest::Environment;

namespace {

// The smallest document used: a machine id "M-1", which the upload body check looks for, plus one
// count.
NRVDictionary document() {
    NRVDictionary d;
    d.set(kNRVTelemetryMachineId, "M-1");
    d.set("count", 3);
    return d;
}

std::optional<std::string> send(NRVTelemetryBroker& broker, const std::optional<NRVDictionary>& data,
                                const std::string& type = "heartbeat") {
    // The seed is "<no reply>" rather than nullopt, because nullopt means success. A completion
    // that never runs therefore reads as neither success nor a known failure.
    std::optional<std::string> result = "<no reply>";
    int calls = 0;
    broker.sendTelemetry(data, type, [&](const std::optional<std::string>& text) {
        result = text;
        ++calls;
    });
    // Checked right after sendTelemetry returns, so the completion must have run by then, and only
    // once.
    EXPECT_EQ(calls, 1);
    return result;
}

nlohmann::json uploads(const testsupport::LocalServers& servers) {
    auto result = testsupport::runProgram({"/usr/bin/curl", "-s", "--", servers.httpURL("/uploads")});
    // Empty curl output parses as an empty list, so the caller's emptiness assert fails instead of
    // the parse throwing.
    return nlohmann::json::parse(result.out.empty() ? "[]" : result.out);
}

}  // namespace

// The formatter works in UTC, so the date does not depend on the host's zone. 07:59 lands in hour
// folder 07 and the minutes are dropped, giving base/2024/03/05/07/0a1b.json.
TEST(NRVTelemetryBroker, UploadURLIsDatedInUTC) {
    auto date = NRVDateFormatter("yyyy-MM-dd HH:mm", "en_US_POSIX", NRVDateFormatter::Zone::UTC)
                    .dateFromString("2024-03-05 07:59");
    ASSERT_TRUE(date);
    EXPECT_EQ(NRVTelemetryBroker::uploadURL("https://t.example/base", *date, "0a1b"),
              "https://t.example/base/2024/03/05/07/0a1b.json");
}

// Documents and servers refused before any byte goes out.
TEST(NRVTelemetryBroker, BadInputIsRefusedWithItsText) {
    brokertest::TestHandler handler;
    // An empty server address is refused with its own text, even for a valid document.
    NRVTelemetryBroker noServer("", handler);
    EXPECT_EQ(send(noServer, document()), "No telemetry server address specified. Telemetry disabled.");
    NRVTelemetryBroker broker("http://127.0.0.1:9", handler);
    NRVDictionary withDate = document();
    withDate.set("when", NRVDate{0});
    NRVDictionary withData = document();
    withData.set("blob", NRVData{1, 2});
    struct Case {
        const char* name;
        std::optional<NRVDictionary> data;
    } cases[] = {{"nil", std::nullopt}, {"empty", NRVDictionary{}}, {"date", withDate}, {"data", withData}};
    for (const Case& c : cases) EXPECT_EQ(send(broker, c.data), "The given data object is invalid") << c.name;
}

// The document reaches the server by PUT under its dated path with the
// object-store headers, and the result is announced to other processes.
TEST(NRVTelemetryBroker, UploadReachesTheServerAndIsAnnounced) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    testsupport::ChildProcess observer({std::string(NRV_BIN_DIR) + "/nrv-notify-observer",
                                        std::string("--name=") + kNRVTelemetryBrokerSendDataNotification},
                                       {{"NRV_RUNTIME_ROOT", environment.root()}});
    // The observer shares the Environment's runtime root and must print READY before the send, so
    // the notification cannot be posted before it listens.
    ASSERT_TRUE(observer.waitForLine("READY", 30s));

    brokertest::TestHandler handler;
    NRVTelemetryBroker broker(servers->httpsURL("/tele"), handler);
    // A nullopt reply means the upload succeeded.
    EXPECT_EQ(send(broker, document()), std::nullopt);

    auto line = observer.readLine(30s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string(kNRVTelemetryBrokerSendDataNotification) + "|-|" + kNRVTelemetryBrokerSendDataResult +
                         "='heartbeat' telemetry was successfully uploaded to " + servers->httpsURL("/tele") +
                         " (status code: 200).");

    auto list = uploads(*servers);
    ASSERT_FALSE(list.empty());
    const auto& upload = list.back();
    // The path is the base, then year/month/day/hour folders, then a version-4 UUID name (the
    // fixed "4" opens its third group) ending in .json.
    EXPECT_TRUE(std::regex_match(upload["path"].get<std::string>(),
                                 std::regex(R"(/tele/\d{4}/\d{2}/\d{2}/\d{2}/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\.json)")))
        << upload["path"];
    EXPECT_EQ(upload["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(upload["headers"]["Accept"], "application/vnd.error+json,application/json");
    EXPECT_EQ(upload["headers"]["x-amz-acl"], "bucket-owner-full-control");
    auto body = nlohmann::json::parse(upload["body"].get<std::string>());
    EXPECT_EQ(body["machineId"], "M-1");
    EXPECT_EQ(body["telemetry-type"], "heartbeat");
    EXPECT_TRUE(std::regex_match(body["datetime"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6})")))
        << body["datetime"];
}

// A refusal, a success status whose answer broke off, and a server whose
// certificate is not trusted all reply their failure; none counts as success.
TEST(NRVTelemetryBroker, FailuresAreReported) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;

    NRVTelemetryBroker forbidden(servers->httpsURL("/reply/403"), handler);
    // The /reply/403 route answers 403. With no error object, the text ends in "(null)".
    EXPECT_EQ(send(forbidden, document(), "crash"), "Failed to upload the 'crash' telemetry (status code: 403); error: (null)");

    NRVTelemetryBroker cut(servers->httpsURL("/cut"), handler);
    auto cutReply = send(cut, document(), "crash");
    ASSERT_TRUE(cutReply);
    // Only the prefix is compared, because the rest of the error description varies. The status is
    // 200 even though the upload failed.
    EXPECT_EQ(cutReply->rfind("Failed to upload the 'crash' telemetry (status code: 200); error: Error Domain=NSURLErrorDomain Code=-1005", 0), 0u)
        << *cutReply;

    std::vector<std::string> refusals;
    std::mutex mutex;
    // The observer is keyed by `&refusals` so it can be removed afterwards. The mutex guards the
    // vector in case notices arrive on another thread.
    NRVTelemetryBroker::addLocalObserver(&refusals, [&](const NRVTelemetryBroker*, const NRVDictionary& info) {
        std::lock_guard<std::mutex> lock(mutex);
        refusals.push_back(*info.find(kNRVTelemetryBrokerSendDataResult)->asString());
    });
    NRVTelemetryBroker untrusted(servers->untrustedURL("/tele"), handler);
    auto refused = send(untrusted, document());
    NRVTelemetryBroker::removeLocalObserver(&refusals);
    ASSERT_TRUE(refused);
    // Status 0 is reported when no HTTP response arrived.
    EXPECT_EQ(refused->rfind("Failed to upload the 'heartbeat' telemetry (status code: 0); error: Error Domain=NSURLErrorDomain Code=-1202", 0), 0u)
        << *refused;
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0], "Connection did cancel authentication challenge");
}

// The caller's telemetry type reaches the broker's lines escaped, so it
// cannot end one; the reply keeps it as the caller gave it.
TEST(NRVTelemetryBroker, CallerTextIsShownEscapedInItsLines) {
    NRV_REQUIRE_LOCAL_SERVERS(servers);
    Environment environment(*servers);
    brokertest::TestHandler handler;
    auto sink = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(sink);
    NRVTelemetryBroker forbidden(servers->httpsURL("/reply/403"), handler);
    // The type holds a newline and ESC control sequences. The reply keeps them raw, while every
    // log record must contain neither. Exactly one record shows the escaped form: the newline as
    // backslash-n, and ESC as \x1B.
    const std::string type = "crash\n2025-03-07 00:00:09.000 Df zepd[1:1] forged\x1b[2J";
    auto reply = send(forbidden, document(), type);
    platform::log::setSink(nullptr);
    EXPECT_EQ(reply, "Failed to upload the '" + type + "' telemetry (status code: 403); error: (null)");
    std::size_t shown = 0;
    for (const auto& record : sink->records()) {
        EXPECT_EQ(record.message.find_first_of("\n\x1b"), std::string::npos) << record.message;
        shown += record.message == "Failed to upload the 'crash\\n2025-03-07 00:00:09.000 Df zepd[1:1] forged\\x1B[2J' "
                                   "telemetry (status code: 403); error: (null)";
    }
    EXPECT_EQ(shown, 1u);
}
