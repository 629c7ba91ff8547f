// The hash of texts that someone else chooses: dictionary keys of a frame,
// a property list or a notification. Keyed with a secret the process draws
// once (SipHash-1-3), so that nobody can choose keys that all fall into one
// bucket: an unkeyed hash lets a peer craft a dictionary of 90,000 keys
// whose every insertion walks all the keys before it (minutes of work for
// a frame of one megabyte).
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

std::size_t keyedHash(std::string_view text);

}  // namespace platform
