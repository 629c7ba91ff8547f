/*
 * Computes a keyed 64-bit hash of a text, SipHash-1-3 as the header says, with a 16-byte key drawn
 * once per process. secret() draws the key on its first call through drawKey and keeps it
 * unchanged after that. keyedHash seeds four state words from that key. It absorbs the text eight
 * bytes at a time, one round per word, then a last word that holds the leftover bytes and the
 * length. It ends with three rounds.
 */
#include "platform/value/KeyedHash.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

struct Key {
    std::uint64_t k0 = 0, k1 = 0;
};

Key drawKey() {
    std::uint8_t raw[16] = {};
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked for or be interrupted by a signal (EINTR); the
    // loop keeps asking for the rest.
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    Key key;
    std::memcpy(&key.k0, raw, 8);
    std::memcpy(&key.k1, raw + 8, 8);
    return key;
}

// Drawn on first use (a dictionary may be made before main), never changed:
// a hash a map has stored must stay the same.
const Key& secret() {
    static const Key key = drawKey();
    return key;
}

// b must lie in 1..63 since a shift by 64 is undefined; the callers pass only 13, 16, 17, 21 and
// 32.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t word(const char* p) {
    static_assert(std::endian::native == std::endian::little, "the words are read as little-endian");
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint64_t tail(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    // Packs the 0 to 7 leftover bytes little-endian into the low bytes, so "ab" gives 0x6261.
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
}

}  // namespace

std::size_t keyedHash(std::string_view text) {
    const Key& key = secret();
    State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
            key.k1 ^ 0x7465646279746573ULL};
    const char* p = text.data();
    const std::size_t whole = text.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(word(p + i));
    // The top byte holds the length mod 256, so "a" and "a\0" hash differently; for 11 bytes, one
    // whole word is absorbed, then 11<<56 with the last 3 bytes.
    s.absorb((std::uint64_t{text.size()} << 56) | tail(p + whole, text.size() - whole));
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return static_cast<std::size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace platform
