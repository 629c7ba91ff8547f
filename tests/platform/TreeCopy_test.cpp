// Copies through descriptors: entries opened relative to the folder they were
// listed in and never through a link (also while another user swaps them),
// changes between listing and opening reported, sizes bounded per file and
// per run with holes kept, depth bounded, names stored so that no unpacker
// reads a path out of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fs/TreeCopy.h"
#include "support/LinkSwapper.h"
#include "support/TestSupport.h"

namespace fs = platform::fs;
namespace fsys = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

const char* problemName(fs::CopyProblem problem) {
    switch (problem) {
        case fs::CopyProblem::Link: return "link";
        case fs::CopyProblem::Vanished: return "vanished";
        case fs::CopyProblem::ChangedType: return "changed type";
        case fs::CopyProblem::NotRegularFile: return "not a regular file";
        case fs::CopyProblem::ForeignFile: return "foreign file";
        case fs::CopyProblem::TooDeep: return "too deep";
        case fs::CopyProblem::CutAtFileCap: return "cut at the file cap";
        case fs::CopyProblem::CutAtRunCap: return "cut at the run cap";
        case fs::CopyProblem::PastEntryCap: return "past the entry cap";
        case fs::CopyProblem::ListingFailed: return "listing failed";
        case fs::CopyProblem::Failed: return "failed";
    }
    return "?";
}

// What a copy told its observer, one line per event.
class Recorder : public fs::TreeCopy::Observer {
public:
    void copyProblem(const std::string& name, fs::CopyProblem problem, const platform::Error&,
                     std::uint64_t bytesKept) override {
        events.push_back(name + ": " + problemName(problem) + (bytesKept ? " " + std::to_string(bytesKept) : ""));
        if (onProblem) onProblem(name);
    }
    void folderCopied(const std::string& name, std::size_t entries, bool whole) override {
        events.push_back(name + ": " + std::to_string(entries) + (whole ? " copied" : " not all copied"));
    }
    std::vector<std::string> events;
    std::function<void(const std::string&)> onProblem;
};

class TreeCopyTest : public ::testing::Test {
protected:
    // Copies what the folder `from` holds into a new folder `to`.
    bool copyFolder(const std::string& from, const std::string& to, fs::CopyBudget& budget,
                    fs::TreeCopy::Options options = {}) {
        fsys::create_directories(to);
        auto source = fs::FolderHandle::open(from);
        auto destination = fs::FolderHandle::open(to);
        if (!source || !destination) return false;
        fs::TreeCopy copy(budget, recorder, std::move(options));
        return copy.copyContents(*source, *destination, fs::lastPathComponent(from));
    }

    static std::uint64_t allocatedBytes(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : ~0ull;
    }

    static void writeAt(int fd, std::uint64_t offset, const std::string& text) {
        ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(text.size()));
    }

    static std::string readAt(const std::string& path, std::uint64_t offset, std::size_t count) {
        platform::ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string out(count, '\0');
        const ssize_t n = ::pread(fd.get(), out.data(), count, static_cast<off_t>(offset));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

    testsupport::TempDir tmp;
    Recorder recorder;
};

}  // namespace

TEST_F(TreeCopyTest, AFolderAnotherUserSwapsForALinkIsNeverReadThroughTheLink) {
    // The unprivileged user's tree, and a folder only root may read.
    chmod(tmp.path().c_str(), 0755);
    writeText(tmp / "secret/secret-name.log", "root only\n");
    writeText(tmp / "secret/secret-sub/secret-deep.log", "root only\n");
    chmod((tmp / "secret").c_str(), 0700);
    writeText(tmp / "tree/logs/sub/public.log", "public\n");
    writeText(tmp / "tree/logs/sub/inner/public.log", "public\n");
    fsys::create_directory_symlink(tmp / "secret", tmp / "tree/logs/alt-link");
    for (const auto& entry : fsys::recursive_directory_iterator(tmp / "tree")) lchown(entry.path().c_str(), 65534, 65534);
    lchown((tmp / "tree").c_str(), 65534, 65534);

    testsupport::LinkSwapper swapper(tmp / "tree/logs/sub", tmp / "tree/logs/alt-link", tmp / "stop");
    ASSERT_TRUE(swapper.running());
    int runs = 0, leaks = 0, refusedWhileSwapped = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        const std::string into = tmp / ("copy" + std::to_string(runs++));
        fs::CopyBudget budget;
        recorder.events.clear();
        copyFolder(tmp / "tree", into, budget);
        bool leaked = false;
        for (const auto& entry : fsys::recursive_directory_iterator(into)) {
            leaked |= entry.path().filename().string().rfind("secret-", 0) == 0;
            leaked |= entry.is_regular_file() && readText(entry.path()) == "root only\n";
        }
        leaks += leaked;
        refusedWhileSwapped += std::count(recorder.events.begin(), recorder.events.end(), "sub: link") > 0;
        fsys::remove_all(into);
    }
    EXPECT_EQ(swapper.stop(), "stopped");
    EXPECT_EQ(leaks, 0) << "of " << runs << " runs (" << refusedWhileSwapped << " found the folder swapped)";
}

TEST_F(TreeCopyTest, EntriesThatChangeAfterTheListingAreReportedAsWhatTheyHaveBecome) {
    writeText(tmp / "from/a-link-target", "x");
    fsys::create_symlink("a-link-target", tmp / "from/a-link");
    writeText(tmp / "from/b.log", "b\n");
    writeText(tmp / "from/c.log", "c\n");
    writeText(tmp / "from/d/inner.log", "d\n");
    writeText(tmp / "from/e.log", "e\n");
    writeText(tmp / "from/f.log", "f\n");
    writeText(tmp / "elsewhere/inner.log", "elsewhere\n");
    // The first report comes after the listing and before the rest is
    // opened: the entries after it change then.
    recorder.onProblem = [&](const std::string& name) {
        if (name != "a-link") return;
        fsys::remove(tmp / "from/b.log");
        fsys::remove(tmp / "from/c.log");
        ASSERT_EQ(mkfifo((tmp / "from/c.log").c_str(), 0600), 0);
        fsys::remove_all(tmp / "from/d");
        fsys::create_directory_symlink(tmp / "elsewhere", tmp / "from/d");
        fsys::remove(tmp / "from/e.log");
        fsys::create_directory(tmp / "from/e.log");
    };
    fs::CopyBudget budget;
    EXPECT_FALSE(copyFolder(tmp / "from", tmp / "to", budget));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{
                                   "a-link: link",
                                   "b.log: vanished",
                                   "c.log: changed type",
                                   "d: link",
                                   "e.log: changed type",
                                   "from: 7 not all copied",
                               }));
    EXPECT_EQ(testsupport::folderEntries(tmp / "to"), (std::vector<std::string>{"a-link-target", "f.log"}));
}

// Another user exchanges a file and a FIFO of theirs while root copies the
// folder, so that the name listed as a file is often the FIFO when it is
// opened. Root never opens the FIFO: a writer waiting in its own open would
// wake and learn the moment root reads (a signal to time a swap by).
TEST_F(TreeCopyTest, AFIFOSwappedInForAListedFileIsNeverOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second user";
    chmod(tmp.path().c_str(), 0755);
    writeText(tmp / "tree/a.log", "a\n");
    ASSERT_EQ(mkfifo((tmp / "tree/b.log").c_str(), 0600), 0);
    // A name of the FIFO's outside the folder, for the waiting writer.
    ASSERT_EQ(::link((tmp / "tree/b.log").c_str(), (tmp / "fifo").c_str()), 0);
    for (const char* name : {"tree", "tree/a.log", "tree/b.log"}) lchown((tmp / name).c_str(), 65534, 65534);

    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    const std::string fifo = tmp / "fifo";
    std::thread writer([&] {
        for (;;) {
            platform::ScopedFD fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
            if (done) return;
            ++opened;
        }
    });
    testsupport::LinkSwapper swapper(tmp / "tree/a.log", tmp / "tree/b.log", tmp / "stop");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        struct stat st {};
        return ::lstat((tmp / "tree/a.log").c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }));
    int runs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end || runs < 200) {
        const std::string into = tmp / ("copy" + std::to_string(runs++));
        fs::CopyBudget budget;
        copyFolder(tmp / "tree", into, budget);
        fsys::remove_all(into);
    }
    EXPECT_EQ(swapper.stop(), "stopped");
    done = true;
    platform::ScopedFD release(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer.join();
    EXPECT_EQ(opened, 0) << "a writer waiting on the FIFO found root reading " << opened << " times in " << runs
                         << " copies";
}

TEST_F(TreeCopyTest, HolesStayHolesAndFilesEndAtTheCap) {
    // 100 GiB that cost their owner nothing: data at both ends, holes between.
    const std::uint64_t huge = 100ull << 30;
    fsys::create_directories(tmp / "from");
    platform::ScopedFD sparse(::open((tmp / "from/sparse.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(sparse);
    writeAt(sparse.get(), 0, "head");
    writeAt(sparse.get(), 3 * kMiB, "middle");
    writeAt(sparse.get(), huge - 4, "tail");
    // Under the cap: the same bytes and the same holes.
    platform::ScopedFD small(::open((tmp / "from/small.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    writeAt(small.get(), 0, "start");
    writeAt(small.get(), 6 * kMiB, "end");
    ASSERT_EQ(::ftruncate(small.get(), static_cast<off_t>(8 * kMiB)), 0);

    struct Case {
        const char* name;
        std::uint64_t fileCap;
        std::vector<std::string> events;
    } cases[] = {
        {"the shipped caps", fs::CopyBudget::kMaxFileBytes,
         {"sparse.log: cut at the file cap " + std::to_string(fs::CopyBudget::kMaxFileBytes), "from: 2 not all copied"}},
        {"a small cap", 16 * kMiB, {"sparse.log: cut at the file cap 16777216", "from: 2 not all copied"}},
    };
    for (const auto& c : cases) {
        const std::string to = tmp / c.name;
        fs::CopyBudget budget(c.fileCap);
        recorder.events.clear();
        EXPECT_FALSE(copyFolder(tmp / "from", to, budget)) << c.name;
        EXPECT_EQ(recorder.events, c.events) << c.name;
        EXPECT_EQ(fsys::file_size(to + "/sparse.log"), c.fileCap) << c.name;
        EXPECT_EQ(readAt(to + "/sparse.log", 0, 4), "head") << c.name;
        EXPECT_EQ(readAt(to + "/sparse.log", 3 * kMiB, 6), "middle") << c.name;
        EXPECT_LT(allocatedBytes(to + "/sparse.log"), kMiB) << c.name;
        EXPECT_EQ(readText(to + "/small.log"), readText(tmp / "from/small.log")) << c.name;
        EXPECT_LT(allocatedBytes(to + "/small.log"), kMiB) << c.name;
        // The run's total counts what was kept.
        EXPECT_EQ(budget.used(), c.fileCap + 8 * kMiB) << c.name;
    }
}

TEST_F(TreeCopyTest, AFileThatGrowsWhileItIsCopiedEndsAtTheCap) {
    const std::uint64_t cap = 64 * kMiB;
    const std::string first(16 * kMiB, 'g');
    // On a loaded machine the copy may reach the end before the owner has
    // grown the file: such a round is a whole copy of what was there, also
    // right, and the scenario is played again until the growth lands while
    // the copy runs. Every round must be one of the two.
    int cutRounds = 0, rounds = 0;
    for (; rounds < 20 && cutRounds == 0; ++rounds) {
        SCOPED_TRACE(rounds);
        const std::string from = tmp / ("from" + std::to_string(rounds));
        const std::string to = tmp / ("to" + std::to_string(rounds));
        writeText(from + "/growing.log", first);
        platform::ScopedFD watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(watch);
        ASSERT_GE(::inotify_add_watch(watch.get(), (from + "/growing.log").c_str(), IN_OPEN), 0);
        // Once the copy has opened the file (below the cap then), it grows
        // past the cap by a hole and by data in it, as a log extended by its
        // owner.
        std::thread owner([&] {
            sched_param priority{1};
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);  // wakes first when it may
            pollfd p{watch.get(), POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) return;
            platform::ScopedFD fd(::open((from + "/growing.log").c_str(), O_WRONLY | O_CLOEXEC));
            ::ftruncate(fd.get(), static_cast<off_t>(4 * cap));
            ::pwrite(fd.get(), "grown", 5, static_cast<off_t>(cap / 2));
        });
        recorder.events.clear();
        fs::CopyBudget budget(cap);
        const bool whole = copyFolder(from, to, budget);
        owner.join();
        if (whole) {
            EXPECT_EQ(recorder.events, std::vector<std::string>{"from" + std::to_string(rounds) + ": 1 copied"});
            EXPECT_EQ(readText(to + "/growing.log"), first);
            continue;
        }
        ++cutRounds;
        EXPECT_EQ(recorder.events,
                  (std::vector<std::string>{"growing.log: cut at the file cap " + std::to_string(cap),
                                            "from" + std::to_string(rounds) + ": 1 not all copied"}));
        EXPECT_EQ(fsys::file_size(to + "/growing.log"), cap);
        EXPECT_EQ(readAt(to + "/growing.log", 0, first.size()), first);
    }
    EXPECT_EQ(cutRounds, 1) << "the file never grew while it was copied in " << rounds << " rounds";
}

TEST_F(TreeCopyTest, TheRunsTotalIsSharedAndSaidWhenItRunsOut) {
    writeText(tmp / "from/a.log", std::string(600 * 1024, 'a'));
    writeText(tmp / "from/b.log", std::string(600 * 1024, 'b'));
    writeText(tmp / "from/c.log", std::string(10, 'c'));
    fs::CopyBudget budget(kMiB, kMiB);
    EXPECT_FALSE(copyFolder(tmp / "from", tmp / "to", budget));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"b.log: cut at the run cap " + std::to_string(424 * 1024),
                                                         "c.log: cut at the run cap", "from: 3 not all copied"}));
    EXPECT_EQ(fsys::file_size(tmp / "to/b.log"), 424u * 1024);
    EXPECT_FALSE(fsys::exists(tmp / "to/c.log"));
    EXPECT_EQ(budget.used(), kMiB);
}

TEST_F(TreeCopyTest, FoldersPastTheDepthBoundAreLeftOutAndNamed) {
    std::string deep = tmp / "from";
    for (int depth = 1; depth <= 4; ++depth) deep += "/level" + std::to_string(depth);
    writeText(deep + "/bottom.log", "bottom\n");
    writeText(tmp / "from/level1/level2/kept.log", "kept\n");
    fs::CopyBudget budget;
    fs::TreeCopy::Options options;
    options.maxDepth = 2;
    EXPECT_FALSE(copyFolder(tmp / "from", tmp / "to", budget, options));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"level3: too deep", "level2: 2 not all copied",
                                                         "level1: 1 not all copied", "from: 1 not all copied"}));
    EXPECT_EQ(readText(tmp / "to/level1/level2/kept.log"), "kept\n");
    EXPECT_FALSE(fsys::exists(tmp / "to/level1/level2/level3"));
}

TEST_F(TreeCopyTest, NamesAreStoredSoThatNoUnpackerReadsAPathOutOfThem) {
    struct Case {
        const char* name;
        const char* stored;
    } cases[] = {
        {"plain.log", "plain.log"},
        {"x\\..\\..\\evil.bat", "x%5C..%5C..%5Cevil.bat"},
        {"100%.log", "100%25.log"},
        {"%5C.log", "%255C.log"},  // never taken for an escaped backslash
        // Nothing that reaches a terminal as an escape from `unzip -l`.
        {"f\x1b[31mred\x1b[0m\x1b]52;c;Zm9yZ2Vk\x07.log", "f%1B[31mred%1B[0m%1B]52;c;Zm9yZ2Vk%07.log"},
        {"tab\tcr\rdel\x7f.log", "tab%09cr%0Ddel%7F.log"},
        {"two\nlines.log", "two%0Alines.log"},
        {"c1\xc2\x9b" "2J.log", "c1%C2%9B2J.log"},
        {"raw\x9b\xff.log", "raw%9B%FF.log"},
        // Nothing that reorders or breaks what a listing shows: a right-to-left
        // override made "report\u202Egpj.exe" show as "reportexe.jpg".
        {"report\xe2\x80\xaegpj.exe", "report%E2%80%AEgpj.exe"},
        {"a\xe2\x81\xa6" "b\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c.log", "a%E2%81%A6b%E2%81%A9%E2%80%8F%D8%9C.log"},
        {"line\xe2\x80\xa8sep.log", "line%E2%80%A8sep.log"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x84.log", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x84.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs::TreeCopy::storedName(c.name), c.stored) << c.name;
        writeText(tmp / ("from/sub/" + std::string(c.name)), c.name);
    }
    fs::CopyBudget budget;
    EXPECT_TRUE(copyFolder(tmp / "from", tmp / "to", budget));
    for (const auto& c : cases) EXPECT_EQ(readText(tmp / ("to/sub/" + std::string(c.stored))), c.name) << c.name;
    EXPECT_EQ(testsupport::folderEntries(tmp / "to/sub").size(), std::size(cases));
}

// A user who can write a folder can hard-link into it a file of root's or of
// another user's: only the folder owner's own files, and root's that are no
// hard link and readable by the folder's owner, are copied from it; a folder
// only root writes is root's.
TEST_F(TreeCopyTest, FilesAFolderOwnerDidNotPutThereAreNotCopied) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files of other users";
    constexpr uid_t kUser = 65534, kOther = 12345;
    writeText(tmp / "root-only/secret", "root's\n");
    writeText(tmp / "user/own.log", "own\n");
    writeText(tmp / "user/by-root.log", "root wrote\n");
    writeText(tmp / "user/other.log", "other's\n");
    ASSERT_EQ(::link((tmp / "root-only/secret").c_str(), (tmp / "user/hard.log").c_str()), 0);
    // Linked while root's log still had its first name, which then went (a
    // rotation): root's, one link, and nothing the user could read.
    writeText(tmp / "root-only/rotated.log", "root's rotated\n");
    ASSERT_EQ(::chmod((tmp / "root-only/rotated.log").c_str(), 0600), 0);
    ASSERT_EQ(::link((tmp / "root-only/rotated.log").c_str(), (tmp / "user/rotated.log").c_str()), 0);
    ASSERT_EQ(::unlink((tmp / "root-only/rotated.log").c_str()), 0);
    ASSERT_EQ(::chown((tmp / "user").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((tmp / "user/own.log").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((tmp / "user/other.log").c_str(), kOther, kOther), 0);
    writeText(tmp / "system/log", "system\n");
    ASSERT_EQ(::link((tmp / "root-only/secret").c_str(), (tmp / "system/hard.log").c_str()), 0);

    fs::CopyBudget budget;
    EXPECT_FALSE(copyFolder(tmp / "user", tmp / "from-user", budget));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"hard.log: foreign file", "other.log: foreign file",
                                                         "rotated.log: foreign file", "user: 5 not all copied"}));
    EXPECT_EQ(testsupport::folderEntries(tmp / "from-user"), (std::vector<std::string>{"by-root.log", "own.log"}));
    recorder.events.clear();
    EXPECT_TRUE(copyFolder(tmp / "system", tmp / "from-system", budget));
    EXPECT_EQ(readText(tmp / "from-system/hard.log"), "root's\n");
}
