// Another local user racing the code under test: a child process that drops
// root to "nobody" and runs one step of an attack again and again until the
// test is done with it. The count of finished steps lives in memory shared
// with the test, so a test can wait until the attack really runs and say how
// often it raced.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>

#include "support/Events.h"

namespace testsupport {

class HostileLoop {
public:
    static constexpr uid_t kUser = 65534;  // nobody

    // `step` runs in the child as nobody; it must not allocate in ways that
    // depend on the parent's threads (a fork of a threaded process) beyond
    // plain system calls on prepared strings.
    explicit HostileLoop(std::function<void()> step) {
        void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        steps_ = new (shared) std::atomic<std::uint64_t>(0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0))
                ::_exit(125);
            for (;;) {
                step();
                steps_->fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    ~HostileLoop() {
        stop();
        if (steps_) ::munmap(steps_, sizeof(std::atomic<std::uint64_t>));
    }
    HostileLoop(const HostileLoop&) = delete;
    HostileLoop& operator=(const HostileLoop&) = delete;

    bool running() const { return pid_ > 0; }
    std::uint64_t steps() const { return steps_ ? steps_->load(std::memory_order_relaxed) : 0; }
    // Until the attack has gone round `count` times: it really races.
    bool waitUntilRunning(std::uint64_t count = 10) const {
        return waitUntil([&] { return steps() >= count; }, std::chrono::seconds(30));
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::atomic<std::uint64_t>* steps_ = nullptr;
};

}  // namespace testsupport
