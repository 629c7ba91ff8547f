#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/fs/FolderHandle.h"
#include "platform/fs/FolderSockets.h"
#include "support/TestSupport.h"

namespace {

int bindAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

}  // namespace

// Where hard links to others' files are allowed, a user can give root's
// socket a second name in a folder of theirs. Found there, it is refused:
// that name is no one's service. Found in root's own folder, it is still
// root's socket: refusing it would let the user cut the service off.
TEST(FolderSockets, ASocketWithASecondNameIsRefusedOnlyWhereOthersMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the second name";
    testsupport::TempDir temp;
    const std::string rootOnly = temp / "root", shared = temp / "shared";
    std::filesystem::create_directory(rootOnly);
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const int bound = bindAt(rootOnly + "/svc");
    ASSERT_GE(bound, 0);
    ASSERT_EQ(::link((rootOnly + "/svc").c_str(), (shared + "/svc").c_str()), 0);

    auto rootFolder = platform::fs::FolderHandle::open(rootOnly);
    auto sharedFolder = platform::fs::FolderHandle::open(shared);
    ASSERT_TRUE(rootFolder && sharedFolder);
    EXPECT_TRUE(platform::fs::openSocketEntry(*rootFolder, "svc").has_value());
    platform::Error why;
    EXPECT_FALSE(platform::fs::openSocketEntry(*sharedFolder, "svc", &why).has_value());
    EXPECT_EQ(why.description, shared + "/svc is a hard link of a socket elsewhere");
    ::close(bound);
}
