/*
 * Reads who is on the other end of a Unix socket and where named services live. Peer identity
 * comes from SO_PEERCRED, with real ids, login uid and start time added from
 * platform::process::auditTokenForPid. Per-message senders come from SO_PASSCRED credentials read
 * with recvmsg. Service sockets sit under runtimeRoot()/xpc, reached through the trusted-folder
 * helpers; servicePath serves only messages and the lstat existence hint.
 */
#include "platform/xpc/XPCPeer.h"

#include "platform/fs/FolderSockets.h"
#include "platform/fs/TrustedItem.h"
#include "platform/system/SystemEnvironment.h"

#include "platform/process/ProcessInfo.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::xpc {

PeerIdentity readPeerIdentity(int socketFD) {
    PeerIdentity id;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // No credentials or no positive pid returns the default identity: pid 0 and every id 0.
    if (getsockopt(socketFD, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return id;
    id.pid = cred.pid;
    id.uid = cred.uid;
    id.gid = cred.gid;
    // The real ids and audit uid start as the effective ones, so they still hold values if the
    // /proc read below fails.
    id.ruid = cred.uid;
    id.rgid = cred.gid;
    id.auditUid = cred.uid;
    // Only a readable token sets startTime; without one, the check below clears the pid.
    if (auto token = platform::process::auditTokenForPid(cred.pid)) {
        id.ruid = token->ruid();
        id.rgid = token->rgid();
        id.auditUid = token->auditUid();
        id.startTime = token->startTime();
    }
    // A peer that exited between connect and now cannot be identified.
    if (id.startTime == 0) id.pid = 0;
    return id;
}

std::optional<std::uint32_t> peerUser(int socketFD) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // Unlike readPeerIdentity, a pid of 0 or a vanished process does not matter here: only the uid
    // is used.
    if (getsockopt(socketFD, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred.uid;
}

bool markSenders(int socketFD) {
    int on = 1;
    return setsockopt(socketFD, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

long receiveMarked(int socketFD, void* buffer, std::size_t size, int* senderPid) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct iovec iov {buffer, size};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes an empty socket return -1 with EAGAIN instead of blocking.
    // MSG_CMSG_CLOEXEC marks any received descriptor close-on-exec.
    ssize_t r = recvmsg(socketFD, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    *senderPid = 0;
    // senderPid is already 0 here, so errors and end of stream report no sender.
    if (r <= 0) return r;
    // With several credential messages the last one wins; one shorter than a ucred is skipped.
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred {};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            *senderPid = cred.pid;
        }
    }
    return r;
}

bool hasPendingInput(int socketFD) {
    char byte;
    ssize_t r;
    do {
        // Peeks one byte without consuming it and retries only on EINTR; end of stream (0) and
        // EAGAIN both count as nothing pending.
        r = recv(socketFD, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::string servicePath(const std::string& serviceName) { return platform::runtimeRoot() + "/xpc/" + serviceName; }

std::optional<platform::fs::FolderHandle> openServiceFolder(bool create, platform::Error* why) {
    namespace fs = platform::fs;
    constexpr unsigned kFolderMode = 0755;
    const std::string root = platform::runtimeRoot();
    auto runtime = create ? fs::makeTrustedFolder(root, fs::TrustedItemKind::Folder, kFolderMode, why)
                          : fs::openTrustedFolder(root, fs::TrustedItemKind::Folder, why);
    if (!runtime) return std::nullopt;
    // xpc/ is opened relative to the runtime root's handle, so that path is not walked again after
    // the root passed its checks; why goes to both steps.
    return create ? fs::makeTrustedEntryFolder(*runtime, "xpc", fs::TrustedItemKind::Folder, kFolderMode, why)
                  : fs::openTrustedEntryFolder(*runtime, "xpc", fs::TrustedItemKind::Folder, why);
}

std::string serviceAddress(const platform::fs::FolderHandle& folder, const std::string& serviceName) {
    return platform::fs::socketAddressInFolder(folder, serviceName);
}

bool serviceSocketExists(const std::string& serviceName) {
    struct stat st {};
    // lstat does not follow links, so a symlink at the path answers false even if it points to a
    // socket.
    return lstat(servicePath(serviceName).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace platform::xpc
