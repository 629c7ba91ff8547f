#include "platform/notify/NotificationCenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd/ScopedFD.h"
#include "platform/fs/FolderSockets.h"
#include "platform/fs/TrustedItem.h"
#include "platform/log/LogStore.h"
#include "platform/text/OutsideText.h"
#include "platform/signal/TerminationSignals.h"
#include "platform/system/SystemEnvironment.h"
#include "platform/thread/Mutex.h"
#include "platform/value/HexString.h"
#include "platform/memory/NoDestructor.h"
#include "platform/xpc/XPCUserShares.h"

namespace platform::notify {

namespace {

constexpr const char* kLogSubsystem = "com.nerova.rivovovuvev";
constexpr const char* kLogCategory = "notification";
// Notifications received but not yet handed to handlers; beyond this a flood
// is dropped instead of growing memory without bound.
constexpr std::size_t kMaxPendingDeliveries = 4096;

void logLine(platform::log::Level level, const std::string& message) {
    platform::log::write(kLogSubsystem, kLogCategory, level, message);
}

// The first time and then ever more rarely (the 2nd, 4th, 8th ... time): what
// another user can make happen on every post must not become a flood of
// lines. `times` counts the occasions, process-wide.
void logNowAndThen(std::atomic<std::uint64_t>& times, const std::string& message) {
    const std::uint64_t n = ++times;
    if ((n & (n - 1)) == 0) logLine(log::Level::Error, message + (n == 1 ? "" : " (" + std::to_string(n) + " times)"));
}

// What any user can send an observer as fast as it writes.
std::atomic<std::uint64_t> gUndecodable{0};
std::atomic<std::uint64_t> gTooManyWaiting{0};

std::string errnoText(int code) { return std::strerror(code); }

bool fillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A refusal of the folder, in the log and for the caller.
bool refuseFolder(const std::string& directory, const platform::Error& why, std::string* error) {
    const std::string text = "Not using the notification folder " + directory + ": " + why.description;
    logLine(log::Level::Error, text);
    if (error) *error = text;
    return false;
}

// The shared folder, held by its descriptor, for observing: the runtime root
// above it (made when missing, mode 0755) must pass the trust rule from "/"
// (root's or this user's, writable by nobody else, no link of another user
// on the way), and the folder is made or opened relative to the root's
// descriptor. It is world-writable with the sticky bit, so that processes of
// every user can observe and none can remove another's socket; a folder of
// this user's own is given that mode. A refused root means nothing is made
// or bound there.
std::optional<fs::FolderHandle> openFolderToObserve(const std::string& directory, std::string* error) {
    constexpr unsigned kSharedMode = 01777;
    platform::Error why;
    const std::string name = fs::lastPathComponent(directory);
    auto root = fs::makeTrustedFolder(fs::deletingLastPathComponent(directory), fs::TrustedItemKind::Folder, 0755, &why);
    if (!root) {
        refuseFolder(directory, why, error);
        return std::nullopt;
    }
    const bool made = ::mkdirat(root->descriptor(), name.c_str(), kSharedMode) == 0;
    if (!made && errno != EEXIST) {
        why = platform::Error{"mkdir", errno, "cannot be made: " + errnoText(errno)};
        refuseFolder(directory, why, error);
        return std::nullopt;
    }
    // Only root or this user can change the root's entries: the folder
    // opened here is the one judged below.
    ScopedFD fd(::openat(root->descriptor(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kSharedMode)
        ::fchmod(fd.get(), kSharedMode);  // the umask narrowed it, or it was made before with another mode
    auto folder = fs::openTrustedEntryFolder(*root, name, fs::TrustedItemKind::SharedFolder, &why);
    if (!folder) refuseFolder(directory, why, error);
    return folder;
}

// The shared folder, held by its descriptor, for posting: judged as for
// observing, but nothing is made. nullopt with *absent set when the runtime
// root or the folder is not there.
std::optional<fs::FolderHandle> openFolderToPost(const std::string& directory, bool* absent, std::string* error) {
    platform::Error why;
    auto root = fs::openTrustedFolder(fs::deletingLastPathComponent(directory), fs::TrustedItemKind::Folder, &why);
    auto folder = root ? fs::openTrustedEntryFolder(*root, fs::lastPathComponent(directory),
                                                    fs::TrustedItemKind::SharedFolder, &why)
                       : std::nullopt;
    if (folder) return folder;
    if (why.code == ENOENT) {
        *absent = true;
    } else {
        refuseFolder(directory, why, error);
    }
    return std::nullopt;
}

enum class SendResult { Delivered, Stale, Full, Gone, Skipped };

// What a refused send (or connect) means for the receiver.
SendResult refusalFor(int code) {
    switch (code) {
        case ECONNREFUSED: return SendResult::Stale;
        case ENOENT: return SendResult::Gone;
        // Not an observer's socket: one that is not ours to write to, a
        // stream socket, a datagram socket connected elsewhere.
        case EACCES:
        case EPERM:
        case EPROTOTYPE: return SendResult::Skipped;
        default: return SendResult::Full;  // EAGAIN from a socket with room: the receiver's queue
    }
}

// Sends one post's datagram to every socket from one unbound socket, many
// at a time per system call, never waiting: a receiver whose queue is full is
// skipped. Datagrams waiting in receivers' queues are charged to the sending
// socket's buffer, so a send refused with EAGAIN may mean that this socket's
// buffer is full (receivers that never read hold it), not the receiver's
// queue: the send is tried once more from a fresh socket, and only a refusal
// of that one counts as full. A socket kept from an earlier post may hold
// such datagrams already, so it counts as one that has sent.
class Sender {
public:
    Sender(const std::string& bytes, ScopedFD kept) : bytes_(bytes), fd_(std::move(kept)), sent_(fd_ ? 1 : 0) {}

    // The socket for the next post.
    ScopedFD keep() { return std::move(fd_); }

    // One result per address, in order.
    std::vector<SendResult> sendToAll(std::vector<sockaddr_un>& addresses) {
        const std::size_t count = addresses.size();
        std::vector<SendResult> results(count, SendResult::Delivered);
        iovec iov{const_cast<char*>(bytes_.data()), bytes_.size()};
        std::vector<mmsghdr> messages(count);
        for (std::size_t i = 0; i < count; ++i) {
            messages[i].msg_hdr.msg_name = &addresses[i];
            messages[i].msg_hdr.msg_namelen = sizeof addresses[i];
            messages[i].msg_hdr.msg_iov = &iov;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        constexpr std::size_t kBatch = 256;
        bool retried = false;
        for (std::size_t i = 0; i < count;) {
            if (!fd_) {
                fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                sent_ = 0;
                if (!fd_) {
                    std::fill(results.begin() + static_cast<std::ptrdiff_t>(i), results.end(), SendResult::Full);
                    break;
                }
            }
            const int n = sendmmsg(fd_.get(), &messages[i], static_cast<unsigned>(std::min(kBatch, count - i)),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                i += static_cast<std::size_t>(n);
                retried = false;
                continue;
            }
            if (errno == EINTR) continue;
            // The call began with message i: errno is its refusal.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && sent_ > 0 && !retried) {
                fd_.reset();  // maybe only this socket's buffer: once more, afresh
                retried = true;
                continue;
            }
            results[i++] = refusalFor(errno);
            retried = false;
        }
        return results;
    }

private:
    const std::string& bytes_;
    ScopedFD fd_;
    std::size_t sent_ = 0;  // datagrams the current socket has sent
};

// The socket of every bound center of this process, removed when the process
// exits normally (a center that is never destroyed would leave it behind);
// termination by a signal removes them through the termination handling when
// the program installed it. Posters remove what an abnormal end leaves.
class OwnSockets {
public:
    static OwnSockets& shared() {
        static platform::NoDestructor<OwnSockets> sockets;  // never destroyed: used at exit
        return *sockets;
    }
    void add(const std::string& path) {
        platform::MutexLock lock(mutex_);
        if (!registered_) {
            registered_ = true;
            std::atexit([] { OwnSockets::shared().removeAll(); });
        }
        paths_[path] = {getpid(), platform::signal::removeOnTermination(path)};
    }
    void remove(const std::string& path) {
        platform::MutexLock lock(mutex_);
        auto it = paths_.find(path);
        if (it == paths_.end()) return;
        platform::signal::forget(it->second.termination);
        paths_.erase(it);
    }

    void removeAll() {
        platform::MutexLock lock(mutex_);
        // A forked child that exits leaves its parent's sockets alone.
        for (const auto& [path, owner] : paths_)
            if (owner.pid == getpid()) unlink(path.c_str());
        paths_.clear();
    }

private:
    struct Owner {
        pid_t pid = 0;
        std::uint64_t termination = 0;
    };
    platform::Mutex mutex_;
    bool registered_ GUARDED_BY(mutex_) = false;
    std::map<std::string, Owner> paths_ GUARDED_BY(mutex_);
};

// What a post sends to: the socket entries of the shared folder, the folder
// itself held by its descriptor, and the state of the folder they were read
// in. A new or removed entry changes the folder's modification time, so the
// listing stands while the path still leads to a folder of that identity and
// times, the change time and the size. File times move in clock ticks: a
// folder changed in the tick it was listed in may change again within that
// tick without a new time, so such a listing is used once and then made
// again.
//
// A name listed may be swapped for a link to any socket of the machine by
// the time a post sends, so nothing is sent to a name: each socket is opened
// without following a link, checked to be a socket, and written to through
// that descriptor, which holds the socket file judged whatever the name
// comes to mean. The first sockets are reached once, when the folder is
// listed: a datagram socket is connected to each through the descriptor
// judged and kept with the listing, so a post sends on it with no lookup
// at all. The rest are opened by each post, a batch at a time, and sent to
// through their descriptors. However many sockets another user makes
// there, a center holds at most kHeldReceivers descriptors for them.
constexpr std::size_t kHeldReceivers = 32;
constexpr std::size_t kOpenBatch = 256;

// Another user's sockets a post sends to: each user's share, and all other
// users' together. Root's and this process's own user's sockets are all
// reached, and first. An observing process binds one socket per center and
// a user runs a few observing programs: 64 leave them room many times over,
// while one user's thousands of sockets that never read cost a post 64
// sends, and their full queues make no post fail (see post()).
constexpr xpc::ShareLimits kOtherUsersSockets{64, 1024};

// A socket entry as listed: its name, the inode the listing saw and whose it
// is, and whether that user is beyond the shares (root or this process's
// own user).
struct Listed {
    std::string name;
    ino_t inode = 0;
    uid_t owner = 0;
    bool ours = false;
};

// What a listing learnt of the socket entries it saw, by name: the next
// listing of the changed folder needs no look at an entry of the same name
// and inode, so one user who keeps changing the folder does not make every
// post look at each of that user's entries again. The entries kept by name
// (ours, and other users' up to kOtherUsersSockets); the rest by a hash of
// the name, 16 bytes each and at most kRememberedLeftOut of them (a name
// that shares a hash and an inode with one left out is at worst reached as
// another user's).
constexpr std::size_t kRememberedLeftOut = 65536;
struct KnownSockets {
    std::string directory;
    std::unordered_map<std::string, Listed> byName;
    std::unordered_map<std::size_t, std::pair<ino_t, uid_t>> leftOut;
};

// A socket of the folder, opened without following a link.
struct Receiver {
    std::string name;
    bool ours = false;
    // Held receivers: a datagram socket connected to it, or none when the
    // connect was refused (`refused` says what that means). Others: the
    // descriptor that locates the socket file.
    ScopedFD socket;
    std::optional<SendResult> refused;
    sockaddr_un address;  // others only: through `socket`
    fs::FileIdentity identity;  // of the socket file, for the removal of a stale one
};

struct FolderListing {
    std::string directory;
    std::shared_ptr<const fs::FolderHandle> folder;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}, changed{};
    off_t size = 0;
    bool racy = true;
    std::vector<Receiver> held;  // opened when listed
    std::vector<Listed> others;  // opened by each post; ours first

    bool describes(const std::string& dir, const struct stat& st) const {
        return !racy && dir == directory && st.st_dev == device && st.st_ino == inode &&
               st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec &&
               st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec && st.st_size == size;
    }
};

bool isBefore(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The socket `name` of the folder, opened without following a link; with
// `connect`, a datagram socket connected to it through that descriptor
// takes its place.
std::optional<Receiver> openReceiver(const fs::FolderHandle& folder, const Listed& listed, bool connect) {
    auto located = fs::openSocketEntry(folder, listed.name);
    auto identity = located ? fs::identityOfDescriptor(located->get()) : std::nullopt;
    Receiver receiver{listed.name, listed.ours, ScopedFD(), std::nullopt, {}, {}};
    if (!identity || !fillAddress(fs::socketAddressOfDescriptor(located->get()), &receiver.address))
        return std::nullopt;
    receiver.identity = *identity;
    if (!connect) {
        receiver.socket = std::move(*located);
        return receiver;
    }
    ScopedFD sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sender) return std::nullopt;
    if (::connect(sender.get(), reinterpret_cast<const sockaddr*>(&receiver.address), sizeof receiver.address) == 0) {
        receiver.socket = std::move(sender);
    } else {
        receiver.refused = refusalFor(errno);
    }
    return receiver;
}

std::atomic<std::uint64_t> gSocketsLeftOut{0};
std::atomic<std::uint64_t> gOthersMissed{0};

// Lists the socket entries of the folder held, read through its descriptor,
// and opens the first of them. An entry's type comes from the listing, and
// its owner from one look without following a link when the listing before
// did not see that entry; both only narrow and order what is opened, which
// judges every entry on its own descriptor. Every socket of root's and of
// this process's own user is kept, first; another user's up to that user's
// share (kOtherUsersSockets), so that however many sockets and files one
// user leaves in the folder, a post examines a few of them.
std::shared_ptr<FolderListing> listFolder(const std::string& dir, fs::FolderHandle folder,
                                          const KnownSockets* known, KnownSockets* learnt, std::string* error) {
    auto made = std::make_shared<FolderListing>();
    made->directory = dir;
    struct stat st {};
    // fdopendir needs a descriptor open for reading; the held one only locates.
    int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (error) *error = "cannot read " + dir + ": " + errnoText(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    made->device = st.st_dev;
    made->inode = st.st_ino;
    made->modified = st.st_mtim;
    made->changed = st.st_ctim;
    made->size = st.st_size;
    // Any change from now on carries this time or a later one.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    made->racy = !(isBefore(st.st_mtim, now) && isBefore(st.st_ctim, now));
    DIR* entries = fdopendir(fd);
    if (!entries) {
        if (error) *error = "cannot read " + dir + ": " + errnoText(errno);
        close(fd);
        return nullptr;
    }
    std::vector<Listed> ours, theirs;
    std::unordered_map<uid_t, std::size_t> perUser, leftOut;
    while (dirent* entry = readdir(entries)) {
        if (entry->d_type != DT_SOCK && entry->d_type != DT_UNKNOWN) continue;
        Listed listed;
        const Listed* seen = nullptr;
        const std::size_t nameHash = std::hash<std::string_view>{}(entry->d_name);
        std::optional<uid_t> seenLeftOut;
        if (known && known->directory == dir) {
            auto it = known->byName.find(entry->d_name);
            if (it != known->byName.end() && it->second.inode == entry->d_ino) {
                seen = &it->second;
            } else if (auto left = known->leftOut.find(nameHash);
                       left != known->leftOut.end() && left->second.first == entry->d_ino) {
                seenLeftOut = left->second.second;
            }
        }
        if (seen) {
            listed = *seen;
        } else if (seenLeftOut) {
            listed = {entry->d_name, entry->d_ino, *seenLeftOut, false};
        } else {
            struct stat entrySt {};
            if (fstatat(dirfd(entries), entry->d_name, &entrySt, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(entrySt.st_mode))
                continue;
            listed = {entry->d_name, entry->d_ino, entrySt.st_uid, xpc::UserShares::isBeyondShares(entrySt.st_uid)};
        }
        if (listed.ours) {
            ours.push_back(std::move(listed));
        } else if (perUser[listed.owner] < kOtherUsersSockets.share && theirs.size() < kOtherUsersSockets.othersTotal) {
            ++perUser[listed.owner];
            theirs.push_back(std::move(listed));
        } else {
            ++leftOut[listed.owner];
            if (learnt->leftOut.size() < kRememberedLeftOut)
                learnt->leftOut.emplace(nameHash, std::make_pair(listed.inode, listed.owner));
        }
    }
    closedir(entries);
    for (const auto& [owner, count] : leftOut) {
        logNowAndThen(gSocketsLeftOut, "User " + std::to_string(owner) + " has " + std::to_string(count) +
                                           " more sockets in " + dir + " than posts reach (" +
                                           std::to_string(kOtherUsersSockets.share) + " of each other user, " +
                                           std::to_string(kOtherUsersSockets.othersTotal) + " in all)");
    }
    ours.insert(ours.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
    learnt->directory = dir;
    for (const Listed& listed : ours) learnt->byName.emplace(listed.name, listed);
    std::size_t kept = 0;
    while (kept < ours.size() && made->held.size() < kHeldReceivers) {
        if (auto receiver = openReceiver(folder, ours[kept], true)) made->held.push_back(std::move(*receiver));
        ++kept;
    }
    made->others.assign(std::make_move_iterator(ours.begin() + static_cast<std::ptrdiff_t>(kept)),
                        std::make_move_iterator(ours.end()));
    made->folder = std::make_shared<const fs::FolderHandle>(std::move(folder));
    return made;
}

struct Registration {
    NotificationCenter::ObserverKey observer;
    std::optional<std::string> name;
    std::optional<std::string> object;
    NotificationCenter::Handler handler;
    std::shared_ptr<std::atomic<bool>> active;
};

}  // namespace

struct NotificationCenter::State : std::enable_shared_from_this<NotificationCenter::State> {
    explicit State(std::string dir) : fixedDirectory(std::move(dir)) {}

    const std::string fixedDirectory;
    const std::shared_ptr<dispatch::DispatchQueue> deliveryQueue =
        dispatch::DispatchQueue::createSerial("com.nerova.notify.deliveryqueue");
    std::atomic<std::size_t> pendingDeliveries{0};

    mutable platform::Mutex mutex;  // guards everything below
    std::vector<Registration> registrations GUARDED_BY(mutex);
    ScopedFD socket GUARDED_BY(mutex);
    ScopedFD wakeup GUARDED_BY(mutex);
    std::string socketPath GUARDED_BY(mutex);  // for messages and the removal at exit
    // The folder the socket was bound in, and the socket's name there: the
    // socket is removed through them.
    std::optional<fs::FolderHandle> boundFolder GUARDED_BY(mutex);
    std::string socketName GUARDED_BY(mutex);
    std::thread receiver GUARDED_BY(mutex);

    std::string directory() const {
        return fixedDirectory.empty() ? NotificationCenter::defaultDirectory() : fixedDirectory;
    }

    // The sockets of the folder as last listed, for posts (see listingFor),
    // and an unbound socket a post sends from, kept for the next one.
    platform::Mutex listingMutex;
    std::shared_ptr<const FolderListing> listing GUARDED_BY(listingMutex);
    // Outlives a listing that is forgotten: the owners of the entries seen.
    std::shared_ptr<const KnownSockets> knownSockets GUARDED_BY(listingMutex);
    ScopedFD sendingSocket GUARDED_BY(listingMutex);

    bool bind(std::string* error) REQUIRES(mutex);
    void unbind() REQUIRES(mutex);
    // The sockets in `dir` for a post: the listing kept from an earlier post
    // while the path leads to the same folder, unchanged, else a new one.
    // The held folder's own owner and mode are checked on every call, the
    // folders above it whenever it is opened and listed again. nullptr when
    // the folder is not there (*absent) or is not to be used (*error, with a
    // log line).
    std::shared_ptr<const FolderListing> listingFor(const std::string& dir, bool* absent, std::string* error);
    void forgetListing() {
        platform::MutexLock lock(listingMutex);
        listing.reset();
    }
    void deliver(const Notification& notification);
    static void receiveLoop(std::weak_ptr<State> weak, int fd, int wakeFD);
};

bool NotificationCenter::State::bind(std::string* error) {
    const std::string dir = directory();
    std::optional<fs::FolderHandle> folder = openFolderToObserve(dir, error);
    if (!folder) return false;
    const std::string name = std::to_string(getpid()) + "." + platform::randomLowercaseHex(8);
    const std::string path = dir + "/" + name;
    // Bound through the folder's descriptor: a link put above the folder
    // meanwhile cannot move the socket anywhere else.
    sockaddr_un address;
    if (!fillAddress(fs::socketAddressInFolder(*folder, name), &address)) {
        if (error) *error = "socket path too long: " + path;
        return false;
    }
    ScopedFD fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ScopedFD wake(eventfd(0, EFD_CLOEXEC));
    if (!fd || !wake) {
        if (error) *error = "cannot create a socket: " + errnoText(errno);
        return false;
    }
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);  // the sender's pid for the log
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (error) *error = "cannot bind " + path + ": " + errnoText(errno);
        return false;
    }
    // Posters of every user must reach this observer. bind made the file
    // with the umask's mode; the mode is set on the file bound, opened
    // without following a link.
    platform::Error why;
    if (!fs::setSocketEntryMode(*folder, name, 0666, &why)) {
        ::unlinkat(folder->descriptor(), name.c_str(), 0);
        if (error) *error = "cannot bind " + path + ": " + why.description;
        return false;
    }
    socketPath = path;
    socketName = name;
    boundFolder = std::move(folder);
    // At exit the socket is removed by this path: every folder on it passed
    // the trust rule and the socket's name is this user's in a sticky
    // folder, so nobody else can make it name anything else.
    OwnSockets::shared().add(path);
    receiver = std::thread(receiveLoop, weak_from_this(), fd.get(), wake.get());
    socket = std::move(fd);
    wakeup = std::move(wake);
    return true;
}

std::shared_ptr<const FolderListing> NotificationCenter::State::listingFor(const std::string& dir, bool* absent,
                                                                          std::string* error) {
    // What the path leads to now, only to tell whether the folder held is
    // still the one to post to; nothing is reached through the path.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        const int code = errno;
        forgetListing();
        if (code == ENOENT) {
            *absent = true;
        } else if (error) {
            *error = "cannot read " + dir + ": " + errnoText(code);
        }
        return nullptr;
    }
    {
        platform::MutexLock lock(listingMutex);
        if (listing && listing->describes(dir, st)) {
            auto held = fs::attributesOfDescriptor(listing->folder->descriptor());
            if (held && fs::isTrustedOwnerAndMode(*held, fs::TrustedItemKind::SharedFolder)) return listing;
        }
    }
    // Opened and listed again: the whole chain of folders is judged again.
    std::optional<fs::FolderHandle> folder = openFolderToPost(dir, absent, error);
    if (!folder) {
        forgetListing();
        return nullptr;
    }
    std::shared_ptr<const KnownSockets> known;
    {
        platform::MutexLock lock(listingMutex);
        known = knownSockets;
    }
    auto learnt = std::make_shared<KnownSockets>();
    std::shared_ptr<const FolderListing> made = listFolder(dir, std::move(*folder), known.get(), learnt.get(), error);
    platform::MutexLock lock(listingMutex);
    listing = made;
    if (made) knownSockets = std::move(learnt);
    return made;
}

void NotificationCenter::State::unbind() {
    if (!socket) return;
    const std::uint64_t one = 1;
    while (write(wakeup.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (receiver.joinable()) receiver.join();
    if (boundFolder) ::unlinkat(boundFolder->descriptor(), socketName.c_str(), 0);
    OwnSockets::shared().remove(socketPath);
    socket.reset();
    wakeup.reset();
    socketPath.clear();
    socketName.clear();
    boundFolder.reset();
}

void NotificationCenter::State::deliver(const Notification& notification) {
    std::vector<std::pair<Handler, std::shared_ptr<std::atomic<bool>>>> matching;
    {
        platform::MutexLock lock(mutex);
        for (const auto& r : registrations) {
            if (r.name && *r.name != notification.name) continue;
            if (r.object && (!notification.object || *r.object != *notification.object)) continue;
            matching.emplace_back(r.handler, r.active);
        }
    }
    for (auto& [handler, active] : matching) {
        if (active->load()) handler(notification);
    }
}

void NotificationCenter::State::receiveLoop(std::weak_ptr<State> weak, int fd, int wakeFD) {
    std::vector<std::uint8_t> buffer(datagram::kMaxDatagramSize + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFD, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logLine(log::Level::Fault, "Notification receiving stopped: " + errnoText(errno));
            return;
        }
        if (fds[1].revents) return;
        for (;;) {
            iovec iov{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // drained
            }
            int senderPID = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                    ucred cred;
                    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                    senderPID = cred.pid;
                }
            }
            platform::Error reason;
            std::optional<Notification> notification;
            if (static_cast<std::size_t>(n) > datagram::kMaxDatagramSize) reason.description = "datagram too large";
            else notification = datagram::decode(buffer.data(), static_cast<std::size_t>(n), &reason);
            if (!notification) {
                logNowAndThen(gUndecodable, "Dropped an undecodable notification datagram of " + std::to_string(n) +
                                                " bytes from pid " + std::to_string(senderPID) + ": " +
                                                reason.description);
                continue;
            }
            auto state = weak.lock();
            if (!state) return;
            if (state->pendingDeliveries.load() >= kMaxPendingDeliveries) {
                // The name is the sender's text, and any user may send.
                logNowAndThen(gTooManyWaiting, "Dropped notification '" +
                                                   platform::text::escapeOutsideText(notification->name) +
                                                   "': too many notifications waiting for delivery");
                continue;
            }
            ++state->pendingDeliveries;
            state->deliveryQueue->async([weak, n = std::move(*notification)] {
                auto s = weak.lock();
                if (!s) return;
                --s->pendingDeliveries;
                s->deliver(n);
            });
        }
    }
}

NotificationCenter& NotificationCenter::defaultCenter() {
    static platform::NoDestructor<NotificationCenter> center;
    return *center;
}

void NotificationCenter::removeOwnSockets() { OwnSockets::shared().removeAll(); }

std::string NotificationCenter::defaultDirectory() { return runtimeRoot() + "/notify"; }

NotificationCenter::NotificationCenter(std::string directory)
    : state_(std::make_shared<State>(std::move(directory))) {}

NotificationCenter::~NotificationCenter() {
    platform::MutexLock lock(state_->mutex);
    for (auto& r : state_->registrations) r.active->store(false);
    state_->registrations.clear();
    state_->unbind();
}

bool NotificationCenter::addObserver(ObserverKey observer, std::optional<std::string> name,
                                     std::optional<std::string> object, Handler handler, platform::Error* error) {
    if (!handler) {
        if (error) *error = platform::Error{"", 0, "no handler"};
        return false;
    }
    platform::MutexLock lock(state_->mutex);
    std::string why;
    if (state_->registrations.empty() && !state_->bind(&why)) {
        if (error) *error = platform::Error{"", 0, why};
        return false;
    }
    state_->registrations.push_back({observer, std::move(name), std::move(object), std::move(handler),
                                     std::make_shared<std::atomic<bool>>(true)});
    return true;
}

void NotificationCenter::removeObserver(ObserverKey observer, const std::optional<std::string>& name,
                                        const std::optional<std::string>& object) {
    platform::MutexLock lock(state_->mutex);
    auto& regs = state_->registrations;
    const bool hadAny = !regs.empty();
    std::erase_if(regs, [&](Registration& r) {
        const bool match = r.observer == observer && (!name || r.name == name) && (!object || r.object == object);
        if (match) r.active->store(false);
        return match;
    });
    if (hadAny && regs.empty()) state_->unbind();
}

bool NotificationCenter::post(const Notification& notification, platform::Error* error) {
    auto bytes = datagram::encode(notification, error);
    if (!bytes) return false;
    std::string why;
    const std::string dir = state_->directory();
    bool absent = false;
    std::shared_ptr<const FolderListing> listing = state_->listingFor(dir, &absent, &why);
    if (!listing) {
        if (absent) return true;  // a folder nobody has ever observed in is no failure
        if (error) *error = platform::Error{"", 0, why};
        return false;
    }
    ScopedFD kept;
    {
        platform::MutexLock lock(state_->listingMutex);
        kept = std::move(state_->sendingSocket);
    }
    Sender sender(*bytes, std::move(kept));
    const fs::FolderHandle& folder = *listing->folder;
    // Only receivers of root's and of this process's own user make the post
    // fail: another user can fill the queues of as many sockets as they
    // like, and a post that reached all of ours must not say otherwise.
    std::size_t missed = 0, othersMissed = 0;
    bool removed = false;
    auto account = [&](const Receiver& r, SendResult result) {
        switch (result) {
            case SendResult::Stale: {
                // Nobody listens there any more. The entry is removed only
                // while it is still the socket file that refused.
                auto now = fs::openSocketEntry(folder, r.name);
                auto identity = now ? fs::identityOfDescriptor(now->get()) : std::nullopt;
                if (identity && identity->device == r.identity.device && identity->inode == r.identity.inode &&
                    ::unlinkat(folder.descriptor(), r.name.c_str(), 0) == 0)
                    removed = true;
                break;
            }
            case SendResult::Full:
                ++(r.ours ? missed : othersMissed);
                break;
            case SendResult::Delivered:
            case SendResult::Gone:
            case SendResult::Skipped:
                break;
        }
    };
    for (const Receiver& r : listing->held) {
        if (r.refused) {
            account(r, *r.refused);
            continue;
        }
        ssize_t sent;
        do {
            sent = ::send(r.socket.get(), bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        account(r, sent < 0 ? refusalFor(errno) : SendResult::Delivered);
    }
    for (std::size_t first = 0; first < listing->others.size(); first += kOpenBatch) {
        const std::size_t end = std::min(listing->others.size(), first + kOpenBatch);
        std::vector<Receiver> opened;
        opened.reserve(end - first);
        for (std::size_t i = first; i < end; ++i)
            if (auto receiver = openReceiver(folder, listing->others[i], false)) opened.push_back(std::move(*receiver));
        // The sends take copies of the addresses: the kernel writes into the
        // message headers.
        std::vector<sockaddr_un> addresses;
        addresses.reserve(opened.size());
        for (const Receiver& r : opened) addresses.push_back(r.address);
        const std::vector<SendResult> results = sender.sendToAll(addresses);
        for (std::size_t k = 0; k < results.size(); ++k) account(opened[k], results[k]);
    }
    {
        // Posts at the same time each send from their own socket; one is kept.
        platform::MutexLock lock(state_->listingMutex);
        if (!state_->sendingSocket) state_->sendingSocket = sender.keep();
    }
    if (removed) state_->forgetListing();
    if (othersMissed) {
        logNowAndThen(gOthersMissed, std::to_string(othersMissed) + " observer(s) of other users did not take notification '" +
                                         platform::text::escapeOutsideText(notification.name) +
                                         "': their queue was full");
    }
    if (missed) {
        const std::string text = std::to_string(missed) + " observer(s) did not take notification '" +
                                 notification.name + "': their queue was full";
        logLine(log::Level::Error, text);
        if (error) *error = platform::Error{"", 0, text};
        return false;
    }
    return true;
}

std::string NotificationCenter::directory() const { return state_->directory(); }

std::string NotificationCenter::socketPath() const {
    platform::MutexLock lock(state_->mutex);
    return state_->socketPath;
}

}  // namespace platform::notify
