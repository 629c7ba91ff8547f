// What a hostile local user's process does to a service of ours, with raw
// sockets: connect, wait for the service's go-ahead, send frames built by
// hand (no value is ever made in memory for them), and see whether the
// service closed the connection. Meant to run in a child that became
// another user (testsupport::asUnprivilegedUser): the functions use system
// calls only, and the frames are built before the child is forked.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace testsupport::hostile {

// Big-endian numbers as frames carry them.
inline void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void putU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The start of a call frame with id 1 and one argument, up to the argument;
// callFrameTail ends it and sets its length.
inline std::vector<std::uint8_t> callFrameHead(const std::string& selector) {
    std::vector<std::uint8_t> out;
    putU32(out, 0);  // length, set by callFrameTail
    out.push_back(8), putU32(out, 5);  // [kind, id, selector, arguments, wants reply]
    out.push_back(3), putU64(out, 0);  // call
    out.push_back(3), putU64(out, 1);  // id
    out.push_back(5), putU32(out, static_cast<std::uint32_t>(selector.size()));
    out.insert(out.end(), selector.begin(), selector.end());
    out.push_back(8), putU32(out, 1);  // one argument
    return out;
}

inline std::vector<std::uint8_t> callFrameTail(std::vector<std::uint8_t> out, bool wantsReply) {
    out.push_back(wantsReply ? 2 : 1);
    const std::uint32_t body = static_cast<std::uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
    return out;
}

// A call frame whose one argument is an array of one-byte null values, the
// whole frame `size` bytes long (length prefix included). Decoded naively,
// each null becomes a value of a hundred bytes or more.
inline std::vector<std::uint8_t> nullValuesCall(const std::string& selector, std::size_t size) {
    std::vector<std::uint8_t> out = callFrameHead(selector);
    const std::size_t head = out.size() + 5 + 1;
    const std::uint32_t count = static_cast<std::uint32_t>(size - head);
    out.push_back(8), putU32(out, count);  // an array of nulls
    out.resize(out.size() + count, 0);
    return callFrameTail(std::move(out), false);
}

// A call frame whose one argument is a dictionary of null values under
// `keys` (each key under 4 GiB, no two the same).
inline std::vector<std::uint8_t> dictionaryCall(const std::string& selector, const std::vector<std::string>& keys,
                                                bool wantsReply) {
    std::vector<std::uint8_t> out = callFrameHead(selector);
    out.push_back(9), putU32(out, static_cast<std::uint32_t>(keys.size()));
    for (const std::string& key : keys) {
        putU32(out, static_cast<std::uint32_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(0);
    }
    return callFrameTail(std::move(out), wantsReply);
}

// `count` distinct keys of 8 bytes that the standard library's unkeyed
// string hash (libstdc++'s) sends into one bucket of a hash table of
// `count` entries, whatever its growth did before: each hash is a multiple
// of the table's last two bucket counts. The hash of 8 bytes can be undone
// step by step, so no search is needed. Empty when the library's hash is
// not the one undone here.
inline std::vector<std::string> keysCollidingInStandardHash(std::size_t count) {
    constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    constexpr std::uint64_t kSeed = 0xc70f6907;
    std::uint64_t inverse = kMul;  // Newton's steps: 3, 6, ... 96 right bits
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    const auto unshift = [](std::uint64_t v) { return v ^ (v >> 47); };
    std::unordered_map<std::string, std::size_t> table;
    table.reserve(9);
    std::size_t last = table.bucket_count(), before = 1;
    for (std::size_t i = 0; i < count; ++i) {
        table.emplace(std::to_string(i), i);
        if (table.bucket_count() != last) before = last, last = table.bucket_count();
    }
    const std::uint64_t step = std::uint64_t{last} * before;
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::uint64_t i = 1; i <= count; ++i) {
        const std::uint64_t target = i * step;
        const std::uint64_t h = unshift(unshift(target) * inverse) * inverse;
        const std::uint64_t word = unshift((h ^ (kSeed ^ (8 * kMul))) * inverse) * inverse;
        std::string key(8, '\0');
        std::memcpy(key.data(), &word, 8);
        if (std::hash<std::string_view>{}(key) != target) return {};
        keys.push_back(std::move(key));
    }
    return keys;
}

// The frame a service sends first, once it has checked the peer.
// A constant, never made afresh: a child forked from a threaded test may not
// allocate (a lock another thread held at the fork stays taken in it).
inline constexpr std::array<std::uint8_t, 32> kReadyFrame = {0, 0, 0, 28, 8, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0,
                                                             0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0};
inline const std::array<std::uint8_t, 32>& readyFrame() { return kReadyFrame; }

// Connects to a named service's socket path, or to an anonymous endpoint's
// abstract name when `abstract`; -1 on failure.
inline int connectTo(const std::string& address, bool abstract) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.size() + 2 > sizeof sa.sun_path) return -1;
    std::memcpy(sa.sun_path + (abstract ? 1 : 0), address.data(), address.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) +
                                                 address.size() + (abstract ? 0 : 1));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits (at most `seconds`) for the service's first frame: true when it
// came, so that what is written next is served.
inline bool awaitGoAhead(int fd, int seconds = 30) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::size_t want = readyFrame().size();
    std::uint8_t buffer[64];
    std::size_t got = 0;
    while (got < want) {
        ssize_t r = ::recv(fd, buffer + got, want - got, 0);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Writes all of `bytes`; false when the service closed the connection first.
inline bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// True when the service closed the connection within `seconds`; what it
// sent before is read and dropped.
inline bool closedByService(int fd, int seconds = 30) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
    }
}

}  // namespace testsupport::hostile
