#include "platform/notify/SharedFolderScan.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "support/Events.h"
#include "support/TestSupport.h"

using platform::notify::SharedFolderScan;

namespace {

constexpr uid_t kNobody = 65534;

// A socket file nobody listens on, of `owner`.
void leaveSocket(const std::string& dir, const std::string& name, uid_t owner) {
    const std::string path = dir + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

std::set<std::string> namesOf(const std::vector<SharedFolderScan::Entry>& entries) {
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    return names;
}

class SharedFolderScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give sockets to another user";
    }
    // Steps until a round ends; each step's cost in `costs`.
    std::shared_ptr<const std::vector<SharedFolderScan::Entry>> finishRound(
        SharedFolderScan& scan, const platform::fs::FolderHandle& folder,
        std::vector<SharedFolderScan::StepCost>* costs) {
        for (int i = 0; i < 10000; ++i) {
            auto sockets = scan.step(folder);
            EXPECT_TRUE(sockets);
            costs->push_back(scan.lastStepCost());
            if (!sockets || scan.lastStepCost().roundEnded) return sockets;
        }
        ADD_FAILURE() << "no round ended";
        return nullptr;
    }
    testsupport::TempDir temp;
};

}  // namespace

// Another user's thousands of sockets and files: no step reads or looks at
// more than its limits (mostly files, then mostly sockets), and once a round
// has read the whole folder a step answers root's sockets, first, and each
// other user's share of theirs. The next round looks again only at sockets
// it does not remember.
TEST_F(SharedFolderScanTest, EachStepStaysWithinItsLimitsAndARoundServesEveryShare) {
    struct Case {
        const char* name;
        int files, theirs;
    } const cases[] = {{"mostly files", 20000, 300}, {"mostly sockets", 300, 2000}};
    const SharedFolderScan::Limits limits{500, 100, 64, 1024, 100};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        for (int i = 0; i < c.files; ++i) testsupport::writeText(dir / ("junk." + std::to_string(i)), "");
        for (int i = 0; i < c.theirs; ++i) leaveSocket(dir.path(), "theirs." + std::to_string(i), kNobody);
        for (int i = 0; i < 3; ++i) leaveSocket(dir.path(), "ours." + std::to_string(i), 0);
        leaveSocket(dir.path(), "another", 1);
        SharedFolderScan scan(limits);
        auto folder = platform::fs::FolderHandle::open(dir.path());
        ASSERT_TRUE(folder);

        std::vector<SharedFolderScan::StepCost> costs;
        auto sockets = finishRound(scan, *folder, &costs);
        ASSERT_TRUE(sockets);
        for (const auto& cost : costs) {
            EXPECT_LE(cost.entriesRead, limits.entriesPerStep);
            EXPECT_LE(cost.looks, limits.looksPerStep);
        }
        // Every entry needed reading and every socket its one look.
        const std::size_t entries = static_cast<std::size_t>(c.files + c.theirs + 4);
        const std::size_t looks = static_cast<std::size_t>(c.theirs + 4);
        EXPECT_GE(costs.size(), std::max(entries / limits.entriesPerStep, looks / limits.looksPerStep));
        ASSERT_EQ(sockets->size(), 3u + 64u + 1u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE((*sockets)[i].ours);
            EXPECT_EQ((*sockets)[i].name.rfind("ours.", 0), 0u) << (*sockets)[i].name;
        }
        EXPECT_EQ(namesOf(*sockets).count("another"), 1u);

        testsupport::writeText(dir / "changed", "");
        costs.clear();
        sockets = finishRound(scan, *folder, &costs);
        ASSERT_TRUE(sockets);
        std::size_t looked = 0;
        for (const auto& cost : costs) looked += cost.looks;
        EXPECT_LE(looked, static_cast<std::size_t>(c.theirs - 64 - 100));
        EXPECT_EQ(sockets->size(), 3u + 64u + 1u);
    }
}

// An unchanged folder is not read again; a socket made after a round is
// reached once the next round has passed it, and one gone is forgotten.
TEST_F(SharedFolderScanTest, OnlyAChangedFolderIsReadAgain) {
    leaveSocket(temp.path(), "first", kNobody);
    SharedFolderScan scan({500, 100, 64, 1024, 100});
    auto opened = platform::fs::FolderHandle::open(temp.path());
    ASSERT_TRUE(opened);
    const platform::fs::FolderHandle& folder = *opened;
    std::vector<SharedFolderScan::StepCost> costs;
    ASSERT_TRUE(finishRound(scan, folder, &costs));
    // A round that began in the clock tick of the folder's last change is
    // followed by another: wait for a step that reads nothing.
    auto settled = [&](const std::set<std::string>& expected) {
        return testsupport::waitUntil([&] {
            auto sockets = scan.step(folder);
            return sockets && scan.lastStepCost().entriesRead == 0 && namesOf(*sockets) == expected;
        }, std::chrono::seconds(5));
    };
    EXPECT_TRUE(settled({"first"}));

    leaveSocket(temp.path(), "second", kNobody);
    costs.clear();
    auto sockets = finishRound(scan, folder, &costs);
    ASSERT_TRUE(sockets);
    EXPECT_GT(costs.front().entriesRead, 0u);
    EXPECT_EQ(namesOf(*sockets), (std::set<std::string>{"first", "second"}));
    EXPECT_TRUE(settled({"first", "second"}));

    // Forgotten without the folder being read again.
    scan.forget("first");
    EXPECT_EQ(namesOf(*scan.step(folder)), (std::set<std::string>{"second"}));
    EXPECT_EQ(scan.lastStepCost().entriesRead, 0u);
}
