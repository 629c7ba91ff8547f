// How long the agent-driven program waits for each answer of the agent: for
// the connection and for the archive name.
#pragma once

#include <chrono>

namespace RemoteZEPAgentWait {

constexpr std::chrono::seconds kInterval{30};

// Test builds only (NRV_AGENT_WAIT_OVERRIDE, on unless turned off for a
// release build): the variable through which tests, which run the program
// as a process, shorten the wait, in milliseconds.
constexpr const char* kForUnitTestVariable = "NRV_AGENT_TIMEOUT_MS_FOR_UNIT_TEST";

// kInterval; in a test build a shorter wait that the variable names. Only
// shorter: whoever starts the program may cut its own wait, never make it
// hang longer. A build without the override reads no variable at all.
std::chrono::nanoseconds interval();

}  // namespace RemoteZEPAgentWait
