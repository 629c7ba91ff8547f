#include "platform/notify/NotificationCenter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/LogStore.h"
#include "platform/notify/NotificationDatagram.h"
#include "support/ChildProcess.h"
#include "support/Events.h"
#include "support/TestSupport.h"
#include "support/TrustInputs.h"

using namespace platform::notify;
using namespace std::chrono_literals;

namespace {

// Notifications seen by one observer, with the thread each arrived on.
class Inbox {
public:
    NotificationCenter::Handler handler() {
        return [this](const Notification& n) { arrived_.add({n, std::this_thread::get_id()}); };
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds limit = 5s) { return arrived_.waitFor(count, limit); }
    std::vector<Notification> received() {
        std::vector<Notification> out;
        for (const auto& [n, thread] : arrived_.values()) out.push_back(n);
        return out;
    }
    std::vector<std::thread::id> threads() {
        std::vector<std::thread::id> out;
        for (const auto& [n, thread] : arrived_.values()) out.push_back(thread);
        return out;
    }

private:
    testsupport::Events<std::pair<Notification, std::thread::id>> arrived_;
};

std::vector<std::string> names(const std::vector<Notification>& notifications) {
    std::vector<std::string> out;
    for (const auto& n : notifications) out.push_back(n.name + (n.object ? "/" + *n.object : ""));
    return out;
}

// Sends `datagram` `count` times to the socket at `path` as "nobody", from
// a forked child that runs only system calls; its exit status, 0 when every
// send went through.
int sendAsNobody(const std::string& path, const std::string& datagram, int count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path.c_str());
    const pid_t sender = fork();
    if (sender < 0) return -1;
    if (sender == 0) {
        alarm(60);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        for (int i = 0; i < count; ++i)
            if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) < 0)
                _exit(2);
        _exit(0);
    }
    int status = 0;
    if (waitpid(sender, &status, 0) != sender) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A notification posted after all earlier ones: once it has arrived, the
// earlier ones have too, since one receiver delivers in order.
void flush(NotificationCenter& center, Inbox& inbox, std::size_t expectedTotal) {
    ASSERT_TRUE(center.post({"flush", std::nullopt, std::nullopt}));
    ASSERT_TRUE(inbox.waitForCount(expectedTotal));
}

class NotificationCenterTest : public ::testing::Test {
protected:
    testsupport::TempDir root;
    std::string dir = root / "notify";
    // Where root's observers bind: a folder only root can add entries to.
    std::string rootDir = root / "notify-root";
    // Where root's observers take root's posts: sockets only root can send to.
    std::string rootOnlyDir = root / "notify-root/private";
};

}  // namespace

TEST_F(NotificationCenterTest, PosterReceivesItsOwnNotificationOffItsThread) {
    NotificationCenter center(dir);
    Inbox inbox;
    ASSERT_TRUE(center.addObserver(&inbox, "com.nerova.test.ping", std::nullopt, inbox.handler()));
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    if (geteuid() == 0) {
        // Root's observers bind where no other user can add anything.
        ASSERT_EQ(stat(rootDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(center.socketPath().rfind(rootDir + "/", 0), 0u) << center.socketPath();
        ASSERT_EQ(stat(rootOnlyDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        const std::string twin = rootOnlyDir + center.socketPath().substr(rootDir.size());
        ASSERT_EQ(lstat(twin.c_str(), &st), 0) << twin;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    NRVDictionary info;
    info.set("registeredName", "com.nerova.xpc.name.test");
    info.set("count", 3);
    const Notification sent{"com.nerova.test.ping", "sender", info};
    platform::Error error;
    ASSERT_TRUE(center.post(sent, &error)) << error.description;
    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_EQ(inbox.received().front(), sent);
    EXPECT_NE(inbox.threads().front(), std::this_thread::get_id());
}

TEST_F(NotificationCenterTest, ObserversSeeOnlyTheirNameAndObject) {
    NotificationCenter center(dir);
    Inbox byName, byNameAndObject, everything;
    int otherKey = 0;
    ASSERT_TRUE(center.addObserver(&byName, "a", std::nullopt, byName.handler()));
    ASSERT_TRUE(center.addObserver(&byNameAndObject, "a", "x", byNameAndObject.handler()));
    ASSERT_TRUE(center.addObserver(&everything, std::nullopt, std::nullopt, everything.handler()));
    ASSERT_TRUE(center.addObserver(&otherKey, "b", std::nullopt, [](const Notification&) {}));
    for (const Notification& n : {Notification{"a", std::nullopt, std::nullopt}, Notification{"a", "x", std::nullopt},
                                  Notification{"a", "y", std::nullopt}, Notification{"b", "x", std::nullopt}})
        ASSERT_TRUE(center.post(n));
    flush(center, everything, 5);
    EXPECT_EQ(names(byName.received()), (std::vector<std::string>{"a", "a/x", "a/y"}));
    EXPECT_EQ(names(byNameAndObject.received()), (std::vector<std::string>{"a/x"}));
    EXPECT_EQ(names(everything.received()), (std::vector<std::string>{"a", "a/x", "a/y", "b/x", "flush"}));
}

TEST_F(NotificationCenterTest, RemovedObserversHearNothingAndTheLastRemovalClosesTheSocket) {
    NotificationCenter center(dir);
    Inbox removed, kept;
    ASSERT_TRUE(center.addObserver(&removed, "a", std::nullopt, removed.handler()));
    ASSERT_TRUE(center.addObserver(&removed, "b", std::nullopt, removed.handler()));
    ASSERT_TRUE(center.addObserver(&kept, std::nullopt, std::nullopt, kept.handler()));
    center.removeObserver(&removed, std::string("a"));
    ASSERT_TRUE(center.post({"a", std::nullopt, std::nullopt}));
    ASSERT_TRUE(center.post({"b", std::nullopt, std::nullopt}));
    flush(center, kept, 3);
    EXPECT_EQ(names(removed.received()), (std::vector<std::string>{"b"}));

    const std::string socketPath = center.socketPath();
    ASSERT_FALSE(socketPath.empty());
    center.removeObserver(&removed);
    EXPECT_TRUE(testsupport::exists(socketPath));
    center.removeObserver(&kept);
    EXPECT_EQ(center.socketPath(), "");
    EXPECT_FALSE(testsupport::exists(socketPath));
    EXPECT_TRUE(center.post({"a", std::nullopt, std::nullopt}));  // nobody listens: not a failure
}

TEST_F(NotificationCenterTest, PostRemovesStaleSocketsAndNothingElse) {
    ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
    const std::string stale = dir + "/999999.dead";
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);  // the file stays: its process "died"
    }
    testsupport::writeText(dir + "/not-a-socket", "x");
    ASSERT_EQ(symlink(stale.c_str(), (dir + "/link").c_str()), 0);

    NotificationCenter center(dir);
    platform::Error error;
    EXPECT_TRUE(center.post({"n", std::nullopt, std::nullopt}, &error)) << error.description;
    EXPECT_FALSE(testsupport::exists(stale));
    EXPECT_TRUE(testsupport::exists(dir + "/not-a-socket"));
    EXPECT_TRUE(testsupport::exists(dir + "/link"));
}

// Anyone may send to an observer's socket as fast as it writes: the first
// undecodable datagram is logged, later ones ever more rarely.
TEST_F(NotificationCenterTest, UndecodableDatagramsAreDroppedWithALogLine) {
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    NotificationCenter center(dir);
    Inbox inbox;
    ASSERT_TRUE(center.addObserver(&inbox, std::nullopt, std::nullopt, inbox.handler()));
    const std::string garbage = "NRVN\x01\x02garbage";
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, center.socketPath().c_str());
        for (int i = 0; i < 1024; ++i)
            ASSERT_GT(sendto(fd, garbage.data(), garbage.size(), 0, reinterpret_cast<sockaddr*>(&address),
                             sizeof address),
                      0);
        close(fd);
    }
    // The last one logs; a post before it is read could find the queue
    // full and skip it.
    auto lastLogged = [&] {
        for (const auto& r : capture->records())
            if (r.message.find(" (1024 times)") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(testsupport::waitUntil(lastLogged, std::chrono::seconds(30)));
    flush(center, inbox, 1);
    platform::log::setSink(nullptr);
    EXPECT_EQ(names(inbox.received()), (std::vector<std::string>{"flush"}));
    std::vector<std::string> lines;
    for (const auto& r : capture->records())
        if (r.category == "notification" && r.message.rfind("Dropped an undecodable notification datagram of ", 0) == 0)
            lines.push_back(r.message);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("Dropped an undecodable notification datagram of " + std::to_string(garbage.size()) +
                                      " bytes from pid " + std::to_string(getpid()) + ": ",
                                  0),
              0u)
        << lines.front();
    EXPECT_EQ(lines.size(), 11u);  // the 1st, 2nd, 4th ... 1024th
}

TEST_F(NotificationCenterTest, PostRefusesWhatCannotBeEncoded) {
    NotificationCenter center(dir);
    platform::Error error;
    EXPECT_FALSE(center.post({"", std::nullopt, std::nullopt}, &error));
    EXPECT_FALSE(error.description.empty());
}

// Real processes: a post reaches every observing process, its user info
// intact, and only those that observe its name; observers running as
// another user (when the suite runs as root) are reached too, and reach us.
TEST_F(NotificationCenterTest, PostReachesEveryObservingProcess) {
    const std::string helper = std::string(NRV_BIN_DIR) + "/nrv-notify-observer";
    const std::map<std::string, std::string> env{{"NRV_RUNTIME_ROOT", root.path()}};
    // The folder must exist before the unprivileged observer would have to make it.
    NotificationCenter center(dir);
    Inbox inbox;
    ASSERT_TRUE(center.addObserver(&inbox, "com.nerova.test.reply", std::nullopt, inbox.handler()));
    chmod(root.path().c_str(), 0755);

    std::vector<std::unique_ptr<testsupport::ChildProcess>> observers;
    for (const char* extra : {"", "", "--as-nobody"}) {
        std::vector<std::string> argv{helper, "--name=com.nerova.test.ping"};
        if (*extra) argv.push_back(extra);
        observers.push_back(std::make_unique<testsupport::ChildProcess>(argv, env));
    }
    testsupport::ChildProcess other({helper, "--name=com.nerova.test.other"}, env);
    for (auto& o : observers) ASSERT_TRUE(o->waitForLine("READY", 5s));
    ASSERT_TRUE(other.waitForLine("READY", 5s));

    NRVDictionary info;
    info.set("key", "value");
    info.set("n", 7);
    platform::Error error;
    ASSERT_TRUE(center.post({"com.nerova.test.ping", "obj", info}, &error)) << error.description;
    for (auto& o : observers) EXPECT_EQ(o->readLine(5s).value_or("<nothing>"), "com.nerova.test.ping|obj|key=value,n=7");
    EXPECT_EQ(other.readLine(300ms), std::nullopt);

    testsupport::ChildProcess poster({helper, "--post=com.nerova.test.reply", "--object=from-nobody", "--as-nobody"}, env);
    EXPECT_EQ(poster.readLine(5s).value_or("<nothing>"), "POSTED");
    ASSERT_TRUE(inbox.waitForCount(1));
    EXPECT_EQ(names(inbox.received()), (std::vector<std::string>{"com.nerova.test.reply/from-nobody"}));
}

namespace {

// A socket bound in the folder that never reads, as anyone may leave there.
struct IdleSocket {
    int fd = -1;
    std::string path;
    IdleSocket(const std::string& dir, int n) : path(dir + "/idle." + std::to_string(n)) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        chmod(path.c_str(), 0666);
    }
    ~IdleSocket() { close(fd); }
    // Sends to it until its queue takes no more.
    void fill() const {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        while (sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) == 1) {
        }
        close(sender);
    }
};

std::size_t socketsIn(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_socket()) ++count;
    return count;
}

}  // namespace

// Thousands of sockets that never read, some of them full: a post still
// reaches every observer, waits for none of the full ones, and says that
// some did not take it.
TEST_F(NotificationCenterTest, PostReachesEverySocketAndNeverWaitsForAFullOne) {
    constexpr int kIdle = 6000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, kIdle + 1000));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kIdle + 1000) GTEST_SKIP() << "needs " << kIdle + 1000 << " descriptors";
    // Observers before and after the others: whatever order the folder
    // lists its entries in, some come after the first few thousand.
    std::vector<std::unique_ptr<NotificationCenter>> centers;
    std::vector<std::unique_ptr<Inbox>> inboxes;
    auto observe = [&] {
        centers.push_back(std::make_unique<NotificationCenter>(dir));
        inboxes.push_back(std::make_unique<Inbox>());
        ASSERT_TRUE(centers.back()->addObserver(inboxes.back().get(), "n", std::nullopt, inboxes.back()->handler()));
    };
    observe();
    // Root's own, so all of them are reached (the suite runs as root; a
    // user's own are in the shared folder).
    const std::string ours = geteuid() == 0 ? rootOnlyDir : dir;
    std::vector<std::unique_ptr<IdleSocket>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<IdleSocket>(ours, i));
    for (int i = 0; i < 7; ++i) observe();

    NotificationCenter poster(dir);
    platform::Error error;
    EXPECT_TRUE(poster.post({"n", "first", std::nullopt}, &error)) << error.description;
    for (auto& inbox : inboxes) EXPECT_TRUE(inbox->waitForCount(1));

    constexpr int kFull = 300;
    for (int i = 0; i < kFull; ++i) idle[static_cast<std::size_t>(i)]->fill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(poster.post({"n", "second", std::nullopt}, &error));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.description, std::to_string(kFull) + " observer(s) did not take notification 'n': their queue was full");
    // Generous for a loaded machine; waiting for each full socket even 10 ms
    // would take three seconds.
    EXPECT_LT(took, 2s);
    for (auto& inbox : inboxes) {
        ASSERT_TRUE(inbox->waitForCount(2));
        EXPECT_EQ(names(inbox->received()), (std::vector<std::string>{"n/first", "n/second"}));
    }
}

// A post sees the folder as it is, however soon after the last post it
// changed (within one tick of the file clock, too): right after a post a new
// observer binds, a listed socket is swapped for a link to a socket outside
// the folder, and a dead socket is left. The next post reaches the new
// observer, not the link's target, and removes the dead socket.
TEST_F(NotificationCenterTest, EachPostSeesTheFolderAsItIsNow) {
    ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
    IdleSocket outside(root.path(), 0);
    NotificationCenter poster(dir);
    // The centers go first: their deliveries may still be under way.
    std::vector<std::unique_ptr<Inbox>> inboxes;
    std::vector<std::unique_ptr<NotificationCenter>> centers;
    std::vector<std::unique_ptr<IdleSocket>> listed;
    platform::Error error;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        listed.push_back(std::make_unique<IdleSocket>(dir, round));
        ASSERT_TRUE(poster.post({"n", "before", std::nullopt}, &error)) << error.description;
        ASSERT_TRUE(poster.post({"n", "listed", std::nullopt}, &error)) << error.description;

        centers.push_back(std::make_unique<NotificationCenter>(dir));
        inboxes.push_back(std::make_unique<Inbox>());
        ASSERT_TRUE(centers.back()->addObserver(inboxes.back().get(), "n", std::nullopt, inboxes.back()->handler()));
        ASSERT_EQ(unlink(listed.back()->path.c_str()), 0);
        ASSERT_EQ(symlink(outside.path.c_str(), listed.back()->path.c_str()), 0);
        const std::string dead = dir + "/dead." + std::to_string(round);
        {
            int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, dead.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            close(fd);
        }

        ASSERT_TRUE(poster.post({"n", "after", std::nullopt}, &error)) << error.description;
        ASSERT_TRUE(inboxes.back()->waitForCount(1));
        EXPECT_EQ(names(inboxes.back()->received()).front(), "n/after");
        EXPECT_FALSE(testsupport::exists(dead));
        // A receiver's queue holds only a few datagrams, and a post does not
        // wait for room: every earlier observer takes this round's three
        // posts before the next round sends more.
        for (std::size_t i = 0; i + 1 < inboxes.size(); ++i) {
            ASSERT_TRUE(inboxes[i]->waitForCount(1 + 3 * (static_cast<std::size_t>(round) - i), 30s)) << i;
        }
    }
    char byte;
    EXPECT_EQ(recv(outside.fd, &byte, 1, MSG_DONTWAIT), -1) << "a post followed a link out of the folder";
}

// No socket outlives its process: one exiting normally or on SIGTERM removes
// its own; what a killed one leaves is removed by the next post.
TEST_F(NotificationCenterTest, ObserverSocketsGoWithTheirProcess) {
    const std::string helper = std::string(NRV_BIN_DIR) + "/nrv-notify-observer";
    const std::map<std::string, std::string> env{{"NRV_RUNTIME_ROOT", root.path()}};
    testsupport::ChildProcess exiting({helper, "--name=n", "--count=1"}, env);
    testsupport::ChildProcess stopped({helper, "--name=n"}, env);
    testsupport::ChildProcess killed({helper, "--name=n"}, env);
    for (auto* c : {&exiting, &stopped, &killed}) ASSERT_TRUE(c->waitForLine("READY", 5s));
    // Root's observers have a second socket each, which goes with the first.
    std::vector<std::string> folders{geteuid() == 0 ? rootDir : dir};
    if (geteuid() == 0) folders.push_back(rootOnlyDir);
    auto socketsLeft = [&](std::size_t count) {
        for (const std::string& folder : folders) EXPECT_EQ(socketsIn(folder), count) << folder;
    };
    socketsLeft(3);

    NotificationCenter poster(dir);
    ASSERT_TRUE(poster.post({"n", std::nullopt, std::nullopt}));
    EXPECT_EQ(exiting.readLine(5s).value_or("<nothing>"), "n|-|");
    EXPECT_EQ(exiting.waitForExit(5s), 0);
    stopped.stop();
    socketsLeft(1);

    kill(killed.pid(), SIGKILL);
    killed.stop();
    socketsLeft(1);
    platform::Error error;
    EXPECT_TRUE(poster.post({"n", std::nullopt, std::nullopt}, &error)) << error.description;
    socketsLeft(0);
}

// Another user's notifications keep the most deliveries a receiver holds
// waiting (the observer's handler is slow): root's next notification is
// still delivered after them, not dropped with theirs.
TEST_F(NotificationCenterTest, RootsNotificationWaitsBehindAnotherUsersPileInsteadOfBeingDropped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // so that the other user reaches the socket
    // The observer goes first: its deliveries may still be under way.
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    Inbox inbox;
    NotificationCenter observer(dir);
    int slowKey = 0;
    ASSERT_TRUE(observer.addObserver(&slowKey, "pile", std::nullopt, [&](const Notification&) {
        std::lock_guard<std::mutex> wait(gate);  // the first holds up all the others
    }));
    ASSERT_TRUE(observer.addObserver(&inbox, "n", std::nullopt, inbox.handler()));
    const auto pile = datagram::encode({"pile", std::nullopt, std::nullopt});
    ASSERT_TRUE(pile);
    // More than the receiver keeps waiting, each sent once there is room.
    ASSERT_EQ(sendAsNobody(observer.socketPath(), *pile, 5000), 0);

    NotificationCenter poster(dir);
    platform::Error error;
    EXPECT_TRUE(poster.post({"n", "from root", std::nullopt}, &error)) << error.description;
    held.unlock();
    ASSERT_TRUE(inbox.waitForCount(1, 30s));
    EXPECT_EQ(inbox.received().front().object, "from root");
}

// Another user's notifications of thousands of values each, sent to an
// observer whose handler is slow: what waits for delivery is charged by the
// memory it holds, not only counted. (Before, 1,000 of 35 KB each held
// some 660 MB, and 4,096 would have held 2.7 GB.)
TEST_F(NotificationCenterTest, AnotherUsersPileIsBoundedByTheMemoryItHolds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // so that the other user reaches the socket
    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    NotificationCenter observer(dir);
    int slowKey = 0;
    std::atomic<int> piled{0};
    ASSERT_TRUE(observer.addObserver(&slowKey, "pile", std::nullopt, [&](const Notification&) {
        std::lock_guard<std::mutex> wait(gate);  // the first holds up all the others
        ++piled;
    }));
    Inbox inbox;
    ASSERT_TRUE(observer.addObserver(&inbox, "end", std::nullopt, inbox.handler()));
    // About 250 KB each once decoded: the 32 MiB allowance keeps some 130.
    NRVDictionary info;
    for (int i = 0; i < 2000; ++i) info.set("k" + std::to_string(i), "vvvvvvvv");
    const auto pile = datagram::encode({"pile", std::nullopt, info});
    const auto end = datagram::encode({"end", std::nullopt, std::nullopt});
    ASSERT_TRUE(pile && end);
    ASSERT_EQ(sendAsNobody(observer.socketPath(), *pile, 1000), 0);
    held.unlock();
    // Counted, not measured by the process's size: a sanitizer's allocator
    // keeps freed memory, and what was dropped is what matters. The other
    // user's last notifications come through the same socket and queue, so
    // once one has arrived every pile notification kept has been handled;
    // three, in case the first finds the allowance still full.
    ASSERT_EQ(sendAsNobody(observer.socketPath(), *end, 3), 0);
    ASSERT_TRUE(inbox.waitForCount(1, 30s));
    EXPECT_GT(piled.load(), 0);
    EXPECT_LT(piled.load(), 500) << "of 1,000 notifications of another user's were kept waiting";
}

// Another user keeps root's observer's socket full of junk, as fast as two
// processes can send: each of root's posts still reaches root's observer and
// none fails. (Before root's posts had a socket of their own, about half of
// them failed and were missed.)
TEST_F(NotificationCenterTest, AnotherUsersFloodNeverMakesRootMissRootsPosts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // so that the other user reaches the socket
    Inbox inbox;
    NotificationCenter observer(dir);
    ASSERT_TRUE(observer.addObserver(&inbox, "n", std::nullopt, inbox.handler()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(observer.socketPath().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, observer.socketPath().c_str());
    // Each flooder says on the pipe when the queue first refused it.
    int full[2];
    ASSERT_EQ(pipe2(full, O_CLOEXEC), 0);
    std::vector<pid_t> flooders;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);  // whatever happens to the test
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
            bool told = false;
            for (;;) {
                if (sendto(fd, "junk", 4, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0 ||
                    errno == EINTR)
                    continue;
                if (errno != EAGAIN) _exit(2);  // cannot reach it at all
                if (!told) told = write(full[1], "x", 1) == 1;
            }
        }
        flooders.push_back(pid);
    }
    close(full[1]);
    char byte;
    ASSERT_EQ(read(full[0], &byte, 1), 1) << "the flood never filled the queue";
    close(full[0]);

    NotificationCenter poster(dir);
    constexpr int kPosts = 200;
    std::vector<std::string> failures;
    for (int i = 0; i < kPosts; ++i) {
        platform::Error error;
        if (!poster.post({"n", std::to_string(i), std::nullopt}, &error)) failures.push_back(error.description);
        // One at a time: a queue of a few datagrams that the observer reads
        // may still be outrun by posts in a row.
        if (!inbox.waitForCount(static_cast<std::size_t>(i + 1) - failures.size())) break;
    }
    for (pid_t pid : flooders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(failures.size(), 0u) << (failures.empty() ? "" : failures.front());
    const auto received = inbox.received();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kPosts) - failures.size());
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].object, std::to_string(i));
}

namespace {

namespace trust = testsupport::trust;

// fs.protected_symlinks off for the life of the object, as the attack below
// needs on machines that turn it on (it keeps root from following another
// user's link in a sticky folder); restored afterwards.
class UnprotectedLinks {
public:
    UnprotectedLinks() {
        old_ = testsupport::readText(kPath);
        if (old_.rfind("0", 0) == 0) {
            ok_ = true;
            return;
        }
        ok_ = write("0");
    }
    ~UnprotectedLinks() {
        if (!old_.empty() && old_.rfind("0", 0) != 0) write(old_.substr(0, 1));
    }
    bool ok() const { return ok_; }

private:
    static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
    static bool write(const std::string& value) {
        FILE* f = std::fopen(kPath, "w");
        if (!f) return false;
        const bool written = std::fputs(value.c_str(), f) >= 0;
        return std::fclose(f) == 0 && written;
    }
    std::string old_;
    bool ok_ = false;
};

bool isSocket(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// A runtime root that is a link, whoever owns the link, refuses the
// notification folder below it as a whole: nothing is made or bound in the
// place the link leads to, and nothing is posted to a socket there, each
// refusal with a log line. A link of root's above the runtime root is
// followed, and the folders it leads to are judged.
TEST(NotificationCenterTrust, ARuntimeRootThatIsALinkGetsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    struct Case {
        const char* name;
        const char* link;         // made in the test folder, leading to "target"
        bool othersLink;          // the link and its target are the second user's
        const char* runtimeRoot;  // below the test folder
        bool used;
    } cases[] = {
        {"another user's link as the runtime root", "rt", true, "rt", false},
        {"root's link as the runtime root", "rt", false, "rt", false},
        {"root's link above the runtime root", "via", false, "via/rt", true},
    };
    for (const Case& c : cases) {
        testsupport::TempDir temp;
        ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
        const std::string target = temp / "target";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        ASSERT_EQ(symlink(target.c_str(), (temp / c.link).c_str()), 0);
        if (c.othersLink) {
            ASSERT_EQ(chown(target.c_str(), trust::kNobody, trust::kNobodyGroup), 0);
            ASSERT_EQ(lchown((temp / c.link).c_str(), trust::kNobody, trust::kNobodyGroup), 0);
        }
        const std::string dir = temp / c.runtimeRoot + "/notify";
        auto capture = std::make_shared<platform::log::CaptureSink>();
        platform::log::setSink(capture);
        NotificationCenter center(dir);
        Inbox inbox;
        platform::Error error;
        if (c.used) {
            EXPECT_TRUE(center.addObserver(&inbox, std::nullopt, std::nullopt, inbox.handler(), &error))
                << c.name << ": " << error.description;
            EXPECT_TRUE(center.post({"com.nerova.test.trust", std::nullopt, std::nullopt}, &error))
                << c.name << ": " << error.description;
            EXPECT_TRUE(inbox.waitForCount(1)) << c.name;
            center.removeObserver(&inbox);
            platform::log::setSink(nullptr);
            EXPECT_TRUE(testsupport::exists(target + "/rt/notify")) << c.name;
            EXPECT_EQ(capture->records().size(), 0u) << c.name;
            continue;
        }
        // Observing makes nothing where the link leads.
        EXPECT_FALSE(center.addObserver(&inbox, std::nullopt, std::nullopt, inbox.handler(), &error)) << c.name;
        EXPECT_EQ(error.description,
                  "Not using the notification folder " + dir + ": " + temp / c.link + " is a symbolic link")
            << c.name;
        EXPECT_EQ(testsupport::folderEntries(target), std::vector<std::string>{}) << c.name;
        // With a notification folder and a socket there (as the link's owner
        // would have them), posting reaches nothing and observing binds nothing.
        const std::string theirs = target + "/notify/theirs.sock";
        std::filesystem::create_directory(target + "/notify");
        ASSERT_EQ(chmod((target + "/notify").c_str(), 01777), 0);
        int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, theirs.c_str());
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_FALSE(center.post({"com.nerova.test.trust", std::nullopt, std::nullopt}, &error)) << c.name;
        EXPECT_FALSE(center.addObserver(&inbox, std::nullopt, std::nullopt, inbox.handler(), &error)) << c.name;
        platform::log::setSink(nullptr);
        char byte;
        EXPECT_LT(recv(receiver, &byte, 1, 0), 0) << c.name << ": a post reached the socket";
        close(receiver);
        EXPECT_EQ(testsupport::folderEntries(target + "/notify"), std::vector<std::string>{"theirs.sock"}) << c.name;
        EXPECT_EQ(capture->records().size(), 3u) << c.name << ": one line for each refusal";
    }
}

// A root-only datagram socket at `path` that never blocks a read: the
// target another user tries to make root's posts reach.
static int bindRootOnlyReceiver(const std::string& path) {
    const int receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (receiver < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (receiver >= 0) close(receiver);
        return -1;
    }
    return receiver;
}

// Another user swaps their own socket in notify/ with a link to a root-only
// socket (RENAME_EXCHANGE, so the name always names one of the two) while
// root posts: a name listed as a socket may be the link by the time root
// sends. No datagram may reach the root-only socket.
TEST(NotificationCenterTrust, ASocketSwappedForALinkToARootOnlySocketGetsNoPost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    UnprotectedLinks unprotected;
    if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_symlinks cannot be turned off here";
    testsupport::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string dir = temp / "rt/notify";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    std::filesystem::create_directory(temp / "private");  // root's, 0700 by the umask or not:
    ASSERT_EQ(chmod((temp / "private").c_str(), 0700), 0);
    const std::string rootOnly = temp / "private/root.sock";
    const int receiver = bindRootOnlyReceiver(rootOnly);
    ASSERT_GE(receiver, 0);
    ASSERT_EQ(symlink(rootOnly.c_str(), (dir + "/.x").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/.x").c_str(), trust::kNobody, trust::kNobodyGroup), 0);

    std::size_t received = 0;
    auto drain = [&] {
        char buffer[1024];
        while (recv(receiver, buffer, sizeof buffer, 0) >= 0) ++received;
    };
    int posts = 0;
    {
        trust::ExchangeLoop swaps(dir, "theirs.sock", ".x", "theirs.sock");
        ASSERT_TRUE(swaps.started());
        ASSERT_TRUE(testsupport::waitUntil([&] { return isSocket(dir + "/theirs.sock") || isSocket(dir + "/.x"); }));
        NotificationCenter center(dir);
        // The second user's socket is never read, so posts report it full:
        // those lines are kept in memory, not the log store.
        auto capture = std::make_shared<platform::log::CaptureSink>();
        platform::log::setSink(capture);
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (posts < 20000 && std::chrono::steady_clock::now() < end) {
            ++posts;
            center.post({"com.nerova.test.swap", std::nullopt, std::nullopt});
            drain();
            capture->clear();
        }
        platform::log::setSink(nullptr);
        EXPECT_GT(swaps.stop(), 0u) << "the second user never swapped the names";
    }
    drain();
    close(receiver);
    EXPECT_EQ(received, 0u) << "the root-only socket received " << received << " of " << posts << " posts";
}

// A hard link in notify/ to a root-only socket elsewhere (which the kernel
// lets a user make where hard links to others' files are allowed) is no
// observer's socket: root's posts never reach it.
TEST(NotificationCenterTrust, AHardLinkToARootOnlySocketGetsNoPost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the link";
    testsupport::TempDir temp;
    const std::string dir = temp / "rt/notify";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
    std::filesystem::create_directory(temp / "private");
    ASSERT_EQ(chmod((temp / "private").c_str(), 0700), 0);
    const std::string rootOnly = temp / "private/root.sock";
    const int receiver = bindRootOnlyReceiver(rootOnly);
    ASSERT_GE(receiver, 0);
    ASSERT_EQ(link(rootOnly.c_str(), (dir + "/999.deadbeef").c_str()), 0);

    NotificationCenter center(dir);
    for (int i = 0; i < 20; ++i) center.post({"com.nerova.test.hardlink", std::nullopt, std::nullopt});
    char buffer[1024];
    std::size_t received = 0;
    while (recv(receiver, buffer, sizeof buffer, 0) >= 0) ++received;
    close(receiver);
    EXPECT_EQ(received, 0u) << "the root-only socket received " << received << " of 20 posts";
}

namespace {

// Another user's flood of the shared folder: a process of "nobody" that binds
// `sockets` datagram sockets there that never read, leaves `dead` socket
// files nobody listens on, makes `files` plain files, and then makes and
// removes a file of its own again and again, so that every post finds the
// folder changed. Asked, it says how many of its
// sockets hold a datagram. Only system calls run in the child, on strings
// made before the fork.
class FolderFlood {
public:
    FolderFlood(const std::string& dir, int sockets, int files, int dead = 0) {
        for (int i = 0; i < sockets; ++i) socketPaths_.push_back(dir + "/flood." + std::to_string(i));
        for (int i = 0; i < dead; ++i) deadPaths_.push_back(dir + "/dead." + std::to_string(i));
        for (int i = 0; i < files; ++i) filePaths_.push_back(dir + "/junk." + std::to_string(i));
        const std::string churned = dir + "/churn";
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
            std::vector<int> bound;
            bound.reserve(socketPaths_.size());
            for (const auto& path : socketPaths_) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, path.c_str());
                const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(124);
                chmod(path.c_str(), 0666);
                bound.push_back(fd);
            }
            for (const auto& path : deadPaths_) {
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, path.c_str());
                const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(121);
                close(fd);
            }
            for (const auto& path : filePaths_) {
                const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) _exit(123);
                close(fd);
            }
            const char ready = 'R';
            if (write(fromChild[1], &ready, 1) != 1) _exit(122);
            for (;;) {
                pollfd command{toChild[0], POLLIN, 0};
                if (poll(&command, 1, 0) > 0) break;
                const int fd = open(churned.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0) close(fd);
                unlink(churned.c_str());
            }
            int holding = 0;
            char byte;
            for (int fd : bound)
                if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) ++holding;
            (void)!write(fromChild[1], &holding, sizeof holding);
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        command_ = toChild[1];
        answers_ = fromChild[0];
        char ready = 0;
        ready_ = pid_ > 0 && read(answers_, &ready, 1) == 1 && ready == 'R';
    }
    ~FolderFlood() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (command_ >= 0) close(command_);
        if (answers_ >= 0) close(answers_);
    }
    bool ready() const { return ready_; }
    // Stops the churn and counts the sockets that got something; -1 on failure.
    int socketsReached() {
        const char go = 'C';
        int holding = -1;
        if (write(command_, &go, 1) != 1 || read(answers_, &holding, sizeof holding) != sizeof holding) return -1;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return holding;
    }

private:
    std::vector<std::string> socketPaths_, filePaths_, deadPaths_;
    pid_t pid_ = -1;
    int command_ = -1, answers_ = -1;
    bool ready_ = false;
};

}  // namespace

// Another user fills the folder with sockets that never read and with plain
// files, and churns it: root's posts still reach root's observer and report
// success once that user's sockets are full, and each post sends to a share
// of that user's sockets (64), not to all of them.
TEST(NotificationCenterTrust, AnotherUsersFloodOfTheFolderCostsRootsPostsAShare) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    constexpr int kSockets = 2000, kFiles = 20000, kPosts = 20;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, kSockets + 100));
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kSockets + 100) GTEST_SKIP() << "needs " << kSockets + 100 << " descriptors";
    testsupport::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string dir = temp / "notify";
    NotificationCenter observer(dir);
    Inbox inbox;
    ASSERT_TRUE(observer.addObserver(&inbox, "com.nerova.test.flood", std::nullopt, inbox.handler()));

    FolderFlood flood(dir, kSockets, kFiles);
    ASSERT_TRUE(flood.ready());
    NotificationCenter poster(dir);
    // A never-reading socket's queue holds a few datagrams (net.unix.
    // max_dgram_qlen, 10 by default): the later posts find the flood's
    // sockets that they reach full.
    for (int i = 0; i < kPosts; ++i) {
        platform::Error error;
        EXPECT_TRUE(poster.post({"com.nerova.test.flood", std::to_string(i), std::nullopt}, &error))
            << i << ": " << error.description;
        ASSERT_TRUE(inbox.waitForCount(static_cast<std::size_t>(i) + 1)) << i;
    }
    // The user's share is served, no more.
    const int reached = flood.socketsReached();
    EXPECT_GT(reached, 0);
    EXPECT_LE(reached, 64);
}

// Another user keeps 100,000 socket files nobody listens on in the shared
// folder and churns it, so that every post finds it changed: what a root
// post costs does not grow with them (reading the whole folder took each
// post about 100 ms here). Root's observer, in a folder no other user can
// add to, gets every post.
TEST(NotificationCenterTrust, AnotherUsersDeadSocketsDoNotSetWhatARootPostCosts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    constexpr int kDead = 100000, kPosts = 15;
    testsupport::TempDir temp;
    ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
    const std::string dir = temp / "notify";
    NotificationCenter observer(dir);
    Inbox inbox;
    ASSERT_TRUE(observer.addObserver(&inbox, "com.nerova.test.flood", std::nullopt, inbox.handler()));
    EXPECT_EQ(std::filesystem::path(observer.socketPath()).parent_path(), std::filesystem::path(temp / "notify-root"));

    FolderFlood flood(dir, 0, 0, kDead);
    ASSERT_TRUE(flood.ready());
    NotificationCenter poster(dir);
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < kPosts; ++i) {
        platform::Error error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(poster.post({"com.nerova.test.flood", std::to_string(i), std::nullopt}, &error))
            << i << ": " << error.description;
        took.push_back(std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(inbox.waitForCount(static_cast<std::size_t>(i) + 1)) << i;
    }
    std::sort(took.begin(), took.end());
    // A post takes a millisecond or two here: generous for a loaded machine,
    // and a quarter of what reading the whole folder cost.
    EXPECT_LT(took[took.size() / 2], 25ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 2]).count() << " ms median";
}
