// What another local user's entries in the shared notification folder cost
// a post of root's. Run as root: a child that becomes "nobody" binds sockets
// there that never read (their queues filled first), leaves socket files
// nobody listens on (bound, then closed) and makes plain files, and, in the
// churn phases, keeps making and removing a file so that every post finds
// the folder changed. Meanwhile root posts to its own observer
// and this prints, per phase, the median and worst time of post(), how many
// posts reported success, and whether the observer got every notification.
//
//   notify_flood_bench [sockets] [files] [posts] [dead] [phase]
//   (defaults 19000 100000 200 200000; phase: the number of the one phase
//   to run, all when absent)
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/notify/NotificationCenter.h"

using platform::notify::Notification;
using platform::notify::NotificationCenter;

namespace {

constexpr uid_t kNobody = 65534;

bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// The attacker: binds `sockets` sockets and fills their queues, leaves
// `dead` socket files nobody listens on, makes `files` files, says so on
// `ready`, then waits or churns until killed.
[[noreturn]] void attack(const std::string& dir, int sockets, int dead, int files, bool churn, int ready) {
    if (!becomeNobody()) _exit(125);
    std::vector<int> held;
    const int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
    for (int i = 0; i < sockets; ++i) {
        const std::string path = dir + "/flood." + std::to_string(i);
        const sockaddr_un a = addressOf(path);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(124);
        chmod(path.c_str(), 0666);
        held.push_back(fd);
        while (sendto(sender, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 1) {
        }
    }
    for (int i = 0; i < dead; ++i) {
        const sockaddr_un a = addressOf(dir + "/dead." + std::to_string(i));
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(122);
        close(fd);
    }
    for (int i = 0; i < files; ++i) {
        const int fd = open((dir + "/junk." + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    char one = 1;
    if (write(ready, &one, 1) != 1) _exit(123);
    const std::string churned = dir + "/churn";
    for (;;) {
        if (!churn) {
            pause();
            continue;
        }
        const int fd = open(churned.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        unlink(churned.c_str());
    }
}

struct Outcome {
    double medianMs = 0, worstMs = 0;
    int succeeded = 0;
    bool allDelivered = false;
};

Outcome measure(NotificationCenter& poster, std::atomic<int>& received, int posts) {
    Outcome o;
    std::vector<double> times;
    const int before = received.load();
    for (int i = 0; i < posts; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (poster.post({"com.nerova.bench.flood", std::to_string(i), std::nullopt})) ++o.succeeded;
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // One at a time, as root's posts come: the observer's queue holds
        // only a few datagrams.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received.load() < before + i + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    std::sort(times.begin(), times.end());
    o.medianMs = times[times.size() / 2];
    o.worstMs = times.back();
    o.allDelivered = received.load() == before + posts;
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "notify_flood_bench: run as root (the attacker is another user)\n");
        return 2;
    }
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 19000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int posts = argc > 3 ? std::atoi(argv[3]) : 200;
    const int dead = argc > 4 ? std::atoi(argv[4]) : 200000;
    const int only = argc > 5 ? std::atoi(argv[5]) : 0;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    char root[] = "/tmp/nrv-flood-XXXXXX";
    if (!mkdtemp(root)) return 1;
    chmod(root, 0755);
    const std::string dir = std::string(root) + "/notify";

    NotificationCenter observer(dir);
    std::atomic<int> received{0};
    int key = 0;
    if (!observer.addObserver(&key, "com.nerova.bench.flood", std::nullopt, [&](const Notification&) { ++received; }))
        return 1;
    NotificationCenter poster(dir);

    struct Phase {
        const char* name;
        int sockets, dead, files;
        bool churn;
    } phases[] = {
        {"quiet folder", 0, 0, 0, false},
        {"never-reading sockets, full", sockets, 0, 0, false},
        {"files, churn", 0, 0, files, true},
        {"sockets, files and churn", sockets, 0, files, true},
        {"dead sockets, churn", 0, dead, 0, true},
    };
    std::printf("%-30s %10s %10s %12s %10s\n", "phase", "median ms", "worst ms", "succeeded", "delivered");
    int number = 0;
    for (const auto& phase : phases) {
        if (++number != only && only != 0) continue;
        int ready[2];
        if (pipe(ready) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            attack(dir, phase.sockets, phase.dead, phase.files, phase.churn, ready[1]);
        }
        close(ready[1]);
        char byte = 0;
        if (read(ready[0], &byte, 1) != 1) {
            std::fprintf(stderr, "the attacker failed\n");
            return 1;
        }
        close(ready[0]);
        const Outcome o = measure(poster, received, posts);
        std::printf("%-30s %10.2f %10.2f %8d/%-3d %10s\n", phase.name, o.medianMs, o.worstMs, o.succeeded, posts,
                    o.allDelivered ? "all" : "not all");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // The attacker's entries go before the next phase.
        std::system(("find '" + dir + "' -mindepth 1 ! -name '" +
                     observer.socketPath().substr(observer.socketPath().rfind('/') + 1) + "' -delete").c_str());
    }
    observer.removeObserver(&key);
    std::system(("rm -rf '" + std::string(root) + "'").c_str());
    return 0;
}
