// The watch on what a process runs ends with an exec, even one of the same
// program, and with the process; a process that goes on running its program
// is still watched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process/ProgramWatch.h"
#include "support/ChildProcess.h"
#include "support/Events.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using platform::process::ProgramWatch;

TEST(ProgramWatch, EndsWithAnExecOrTheProcessAndNothingElse) {
    struct Case {
        const char* name;
        // What the shell does once told to go on. Its own children live for
        // moments only: one left behind when it is ended would hold the
        // test's output open.
        const char* then;
        bool stillRuns;
    } cases[] = {
        {"goes on running", "echo done; while :; do sleep 0.01; done", true},
        {"runs another program", "exec /bin/sleep 60", false},
        {"runs its own program again", "exec /bin/sh -c 'while :; do sleep 0.01; done'", false},
        {"ends", "exit 0", false},
    };
    testsupport::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string go = folder.path() + "/go";
        std::filesystem::remove(go);
        testsupport::ChildProcess shell(
            {"/bin/sh", "-c", "echo ready; while [ ! -e " + go + " ]; do sleep 0.01; done; " + c.then});
        ASSERT_TRUE(shell.running());
        ASSERT_EQ(shell.readLine(10s), "ready");
        ProgramWatch watch = ProgramWatch::begin(shell.pid());
        ASSERT_TRUE(watch.isWatching());
        EXPECT_TRUE(watch.stillRunsWatchedProgram());
        testsupport::writeText(go, "");
        if (c.stillRuns) {
            ASSERT_EQ(shell.readLine(10s), "done");
            EXPECT_TRUE(watch.stillRunsWatchedProgram());
        } else {
            EXPECT_TRUE(testsupport::waitUntil([&] { return !watch.stillRunsWatchedProgram(); }, 10s));
        }
    }
}
