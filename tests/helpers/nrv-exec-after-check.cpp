// nrv-exec-after-check --endpoint=NAME -- PROGRAM ARGS...
// nrv-exec-after-check --call-inherited
//
// A program that keeps its connection across an exec, for the peer-check
// tests. The first form connects to the anonymous endpoint NAME, waits until
// the service says it has checked this program (its ready frame; "REFUSED"
// and status 1 when the service closes instead), and then replaces itself
// with PROGRAM, which finds the connection as descriptor 3. A test signs a
// copy of it as the maker's program and runs the unsigned one after it.
// The second form is such a PROGRAM: it sends a status call on descriptor 3
// and prints "ANSWERED" when a reply comes, "CLOSED" when the service ends
// the connection instead, "TIMED OUT" after 30 s.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process/CodeIntegrity.h"
#include "platform/xpc/XPCFrame.h"
#include "platform/xpc/XPCIOLoop.h"

namespace {

constexpr int kInheritedConnection = 3;
constexpr int kReplyWaitMs = 30000;

// Reads exactly `size` bytes (blocking); false at the end of the stream.
bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int connectThenExec(const std::string& endpoint, std::vector<std::string> program) {
    platform::Error why;
    platform::ScopedFD fd = platform::xpc::detail::connectSocket(endpoint, true, &why);
    if (!fd) {
        std::cerr << "nrv-exec-after-check: cannot connect: " << why.description << "\n";
        return 2;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::vector<std::uint8_t> ready;
    platform::xpc::encodeFrame(platform::xpc::Frame::reply(0, {}), ready);
    std::vector<std::uint8_t> got(ready.size());
    if (!readExactly(fd.get(), got.data(), got.size()) || got != ready) {
        std::cout << "REFUSED" << std::endl;
        return 1;
    }
    // The program that runs next keeps the checked connection.
    if (::dup2(fd.get(), kInheritedConnection) != kInheritedConnection) return 2;
    std::vector<char*> argv;
    for (auto& a : program) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::cerr << "nrv-exec-after-check: cannot run " << program[0] << "\n";
    return 2;
}

int callInherited() {
    const int fd = kInheritedConnection;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<std::uint8_t> call;
    platform::xpc::encodeFrame(platform::xpc::Frame::call(1, "statusWithReply:", {}, true), call);
    if (::write(fd, call.data(), call.size()) != static_cast<ssize_t>(call.size())) {
        std::cout << "CLOSED" << std::endl;
        return 0;
    }
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, kReplyWaitMs) <= 0) {
        std::cout << "TIMED OUT" << std::endl;
        return 0;
    }
    std::uint8_t byte;
    std::cout << (::recv(fd, &byte, 1, MSG_PEEK) == 1 ? "ANSWERED" : "CLOSED") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::process::markNotDumpable();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--call-inherited") return callInherited();
    const std::string prefix = "--endpoint=";
    if (args.size() >= 3 && args[0].rfind(prefix, 0) == 0 && args[1] == "--")
        return connectThenExec(args[0].substr(prefix.size()), {args.begin() + 2, args.end()});
    std::cerr << "usage: nrv-exec-after-check --endpoint=NAME -- PROGRAM ARGS... | --call-inherited\n";
    return 64;
}
