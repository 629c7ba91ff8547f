/*
 * Gives the wait for each agent answer: kInterval, or in a test build a shorter wait in
 * milliseconds read from the test variable.
 */
#include "agent-tool/RemoteZEPAgentWait.h"

#ifdef NRV_AGENT_WAIT_OVERRIDE
#include <cerrno>
#include <cstdlib>
#endif

namespace RemoteZEPAgentWait {

std::chrono::nanoseconds interval() {
#ifdef NRV_AGENT_WAIT_OVERRIDE
    const char* value = std::getenv(kForUnitTestVariable);
    if (value && *value) {
        char* end = nullptr;
        errno = 0;
        const long long milliseconds = std::strtoll(value, &end, 10);
        // Accepts only a whole positive number with no trailing text or overflow that comes out
        // below kInterval; "250" gives 250 ms, while "30000" equals kInterval and falls through to
        // it.
        if (errno == 0 && *end == '\0' && milliseconds > 0 && std::chrono::milliseconds(milliseconds) < kInterval)
            return std::chrono::milliseconds(milliseconds);
    }
#endif
    return kInterval;
}

}  // namespace RemoteZEPAgentWait
