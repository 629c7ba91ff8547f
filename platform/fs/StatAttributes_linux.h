// The file layer's values made from a stat structure: one conversion for
// every part of the layer that reads one. Included by the layer's own Linux
// sources only.
#pragma once

#include <sys/stat.h>

#include "platform/fs/FileManager.h"

namespace platform::fs {

inline ItemAttributes attributesFromStat(const struct stat& st) {
    ItemAttributes a;
    a.type = S_ISREG(st.st_mode)   ? ItemAttributes::Type::Regular
             : S_ISDIR(st.st_mode) ? ItemAttributes::Type::Directory
             : S_ISLNK(st.st_mode) ? ItemAttributes::Type::SymbolicLink
                                   : ItemAttributes::Type::Other;
    a.ownerID = st.st_uid;
    a.groupOwnerID = st.st_gid;
    a.permissions = st.st_mode & 07777;
    a.size = static_cast<std::uint64_t>(st.st_size);
    a.modificationSeconds = st.st_mtim.tv_sec;
    a.modificationNanoseconds = st.st_mtim.tv_nsec;
    a.linkCount = st.st_nlink;
    return a;
}

inline FileIdentity identityFromStat(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace platform::fs
