// The agent-driven program's wait for the agent. This file is built twice:
// into the agent tests, against the wait as a test build compiles it, and
// into agent_wait_release_tests, against the wait compiled as a release
// build compiles it (NRV_AGENT_WAIT_RELEASE_VARIANT), which reads no
// variable at all.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent-tool/RemoteZEPAgentWait.h"
#include "support/TestSupport.h"

using std::chrono::milliseconds;

TEST(RemoteZEPAgentWait, ThirtySecondsUnlessATestBuildIsToldAShorterWait) {
#ifdef NRV_AGENT_WAIT_RELEASE_VARIANT
    constexpr bool kHonoured = false;
#else
    constexpr bool kHonoured = true;
#endif
    const milliseconds full = RemoteZEPAgentWait::kInterval;
    const struct {
        std::optional<std::string> value;
        milliseconds inATestBuild;
    } cases[] = {
        {std::nullopt, full},
        {"1000", milliseconds(1000)},
        {"29999", milliseconds(29999)},
        {"30000", full},  // never longer, nor as long by another road
        {"30001", full},
        {"0", full},
        {"-5", full},
        {"", full},
        {"12x", full},
        {"99999999999999999999", full},
    };
    EXPECT_EQ(full, milliseconds(30000));
    for (const auto& c : cases) {
        testsupport::ScopedEnv wait(RemoteZEPAgentWait::kForUnitTestVariable, c.value);
        EXPECT_EQ(RemoteZEPAgentWait::interval(), kHonoured ? c.inATestBuild : full) << c.value.value_or("(unset)");
    }
}
