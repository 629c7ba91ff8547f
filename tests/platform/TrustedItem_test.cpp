// Every input that decides trust (the trust-policy file, an anchors folder
// and the anchors in it, the runtime root with xpc/ and notify/) is used only
// when it, and the folders above it, belong to root or this user and nobody
// else can write them. Each is made in every way another local user could
// hold or reach it, with a real second user as the owner.
#include "platform/fs/TrustedItem.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/TrustPolicy.h"
#include "platform/log/LogStore.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/plist/PropertyList.h"
#include "platform/xpc/XPCListener.h"
#include "support/Signing.h"
#include "support/TestSupport.h"
#include "support/TrustInputs.h"

namespace cs = platform::codesign;
namespace sig = testsupport::signing;
namespace trust = testsupport::trust;
using testsupport::TempDir;
using trust::ItemKind;
using trust::Variant;

namespace {

constexpr const char* kMarkerTeam = "QZ9MARKER1";

class TrustInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        user_ = new trust::ScopedLocalUser();
        authority_ = new TempDir();
        std::string why;
        auto options = sig::lookalikeOptions(authority_->path(), "com.nerova.program", &why);
        if (!options) {
            setupProblem_ = new std::string("cannot make an authority: " + why);
            return;
        }
        sig::placeTestee(lookalikeSigned());
        if (!cs::signFile(lookalikeSigned(), *options)) setupProblem_ = new std::string("cannot sign");
    }
    static void TearDownTestSuite() {
        delete setupProblem_;
        delete authority_;
        delete user_;
        setupProblem_ = nullptr;
        authority_ = nullptr;
        user_ = nullptr;
    }
    void SetUp() override {
        if (!user_->ok()) GTEST_SKIP() << "no second user: " << user_->why();
        ASSERT_EQ(setupProblem_, nullptr) << *setupProblem_;
    }

    static std::string lookalikeRoot() { return *authority_ / "root.pem"; }
    static std::string lookalikeSigned() { return *authority_ / "signed-program"; }

    // Whether the lookalike authority's root counts as an anchor under the
    // policy file `policy`.
    static bool lookalikeAnchored(const std::string& policy) {
        testsupport::ScopedEnv env("NRV_CODESIGN_POLICY", policy);
        auto code = cs::StaticCode::createWithPath(lookalikeSigned());
        auto generic = cs::Requirement::parse("anchor apple generic");
        return code && generic && code->checkValidity(&*generic);
    }

    static trust::ScopedLocalUser* user_;
    static TempDir* authority_;
    static std::string* setupProblem_;
};

trust::ScopedLocalUser* TrustInputs::user_ = nullptr;
TempDir* TrustInputs::authority_ = nullptr;
std::string* TrustInputs::setupProblem_ = nullptr;

void makeFolder(const std::string& path) { std::filesystem::create_directory(path); }

bool listens(const std::string& runtimeRoot) {
    testsupport::ScopedEnv env("NRV_RUNTIME_ROOT", runtimeRoot);
    platform::Error error;
    auto listener = platform::xpc::Listener::forService("com.nerova.trust-test", &error);
    if (!listener) return false;
    listener->invalidate();
    return true;
}

// How the folder holding the inputs is reached: directly, or through a link
// that root owns, that the second user owns, or that lies in a folder of the
// second user (who can replace it at any time).
enum class Route { Direct, ThroughRootsLink, ThroughOtherUsersLink, ThroughLinkInOtherUsersFolder };

const char* routeName(Route r) {
    switch (r) {
        case Route::Direct: return "reached directly";
        case Route::ThroughRootsLink: return "reached through a link of root's";
        case Route::ThroughOtherUsersLink: return "reached through a link of another user";
        case Route::ThroughLinkInOtherUsersFolder: return "reached through a link in a folder of another user";
    }
    return "?";
}

// Makes the route to `real` inside `dir`; the path through it.
std::string makeRoute(const TempDir& dir, const std::string& real, Route route, const trust::ScopedLocalUser& user) {
    auto check = [](int rc) {
        if (rc != 0) throw std::runtime_error("cannot make the route");
    };
    switch (route) {
        case Route::Direct: return real;
        case Route::ThroughRootsLink:
            std::filesystem::create_directory_symlink(real, dir / "via");
            return dir / "via";
        case Route::ThroughOtherUsersLink:
            std::filesystem::create_directory_symlink(real, dir / "via");
            check(::lchown((dir / "via").c_str(), user.uid(), user.gid()));
            return dir / "via";
        case Route::ThroughLinkInOtherUsersFolder:
            makeFolder(dir / "theirs");
            std::filesystem::create_directory_symlink(real, dir / "theirs/via");
            check(::chown((dir / "theirs").c_str(), user.uid(), user.gid()));
            return dir / "theirs/via";
    }
    return real;
}

TEST_F(TrustInputs, EachInputIsUsedOnlyWhenNobodyElseCanChangeIt) {
    // `used` gets the folder holding the inputs as the program reaches it,
    // the item's path through it, and a folder of the test's own for files
    // that are not the input under test (a policy naming anchors).
    struct Input {
        const char* name;
        ItemKind kind;
        // The folder holding the item is itself a checked input, so that it
        // may not be writable by others even with the sticky bit.
        bool parentIsInput;
        const char* relativePath;
        std::function<void(const std::string&)> fill;
        std::function<bool(const std::string& base, const std::string& item, const TempDir& own)> used;
    } inputs[] = {
        {"trust-policy file", ItemKind::File, false, "sub/policy.plist",
         [](const std::string& p) {
             NRVDictionary d;
             d.set("TeamIdentifier", NRVValue(kMarkerTeam));
             platform::plist::writeFile(p, NRVValue(d), platform::plist::Format::XML);
         },
         [](const std::string&, const std::string& item, const TempDir&) {
             testsupport::ScopedEnv env("NRV_CODESIGN_POLICY", item);
             return cs::TrustPolicy::current().teamIdentifier == kMarkerTeam;
         }},
        {"anchors folder", ItemKind::Folder, false, "sub/anchors",
         [](const std::string& p) {
             makeFolder(p);
             std::filesystem::copy_file(lookalikeRoot(), p + "/root.pem");
         },
         [](const std::string&, const std::string& item, const TempDir& own) {
             return lookalikeAnchored(sig::writePolicy(own / "policy.plist", {}, item));
         }},
        {"anchor certificate", ItemKind::File, true, "anchors/root.pem",
         [](const std::string& p) { std::filesystem::copy_file(lookalikeRoot(), p); },
         [](const std::string& base, const std::string&, const TempDir& own) {
             return lookalikeAnchored(sig::writePolicy(own / "policy.plist", {}, base + "/anchors"));
         }},
        {"runtime root", ItemKind::Folder, false, "sub/runtime", makeFolder,
         [](const std::string&, const std::string& item, const TempDir&) { return listens(item); }},
        {"xpc folder", ItemKind::Folder, true, "runtime/xpc", makeFolder,
         [](const std::string& base, const std::string&, const TempDir&) { return listens(base + "/runtime"); }},
        {"notify folder", ItemKind::SharedFolder, true, "runtime/notify", makeFolder,
         [](const std::string&, const std::string& item, const TempDir&) {
             platform::notify::NotificationCenter center(item);
             platform::Error error;
             const bool posts = center.post({"com.nerova.trust-test", std::nullopt, std::nullopt}, &error);
             // Observing may first give a folder of its own owner the shared
             // mode; a folder fit to post into is always fit to observe in.
             const bool observes = center.addObserver(&center, std::string("com.nerova.trust-test"), std::nullopt,
                                                      [](const platform::notify::Notification&) {}, &error);
             center.removeObserver(&center);
             EXPECT_TRUE(observes || !posts) << item << ": " << error.description;
             return posts;
         }},
    };

    struct Way {
        Variant variant;
        Route route;
    };
    std::vector<Way> ways;
    for (Variant variant : trust::kAllVariants) ways.push_back({variant, Route::Direct});
    for (Route route : {Route::ThroughRootsLink, Route::ThroughOtherUsersLink, Route::ThroughLinkInOtherUsersFolder})
        ways.push_back({Variant::Good, route});

    for (const auto& input : inputs) {
        for (const Way& way : ways) {
            TempDir dir, own;
            std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
            const std::string real = dir / "real";
            makeFolder(real);
            trust::makeItem(real + "/" + input.relativePath, input.kind, way.variant, *user_, input.fill);
            const std::string base = makeRoute(dir, real, way.route, *user_);
            const std::string item = base + "/" + input.relativePath;
            auto capture = std::make_shared<platform::log::CaptureSink>();
            platform::log::setSink(capture);
            const bool used = input.used(base, item, own);
            platform::log::setSink(nullptr);
            const bool reachedSafely = way.route == Route::Direct || way.route == Route::ThroughRootsLink;
            const bool expected = reachedSafely && (way.variant == Variant::Good ||
                                                    (way.variant == Variant::InStickyFolder && !input.parentIsInput));
            const std::string label =
                std::string(input.name) + " " + trust::variantName(way.variant) + ", " + routeName(way.route);
            EXPECT_EQ(used, expected) << label;
            // A refusal says so in the log; an input that is used says nothing.
            std::size_t errors = 0;
            for (const auto& record : capture->records()) {
                if (record.level == platform::log::Level::Error) ++errors;
            }
            if (expected) {
                EXPECT_EQ(errors, 0u) << label;
            } else {
                EXPECT_GE(errors, 1u) << label;
            }
        }
    }
}

// For a process of an ordinary user, that user's own items count as root's
// do; a third user's do not.
TEST_F(TrustInputs, AnOrdinaryUsersOwnItemsAreTrustedToo) {
    namespace fs = platform::fs;
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (const char* name : {"mine", "roots", "third"}) testsupport::writeText(dir / name, "x");
    ASSERT_EQ(::chown((dir / "mine").c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chown((dir / "third").c_str(), 65534, 65534), 0);
    const std::string mine = dir / "mine", roots = dir / "roots", third = dir / "third";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(user_->gid()) != 0 || ::setuid(user_->uid()) != 0) _exit(100);
        int result = 0;
        if (fs::isTrustedItem(mine, fs::TrustedItemKind::File)) result |= 1;
        if (fs::isTrustedItem(roots, fs::TrustedItemKind::File)) result |= 2;
        if (fs::isTrustedItem(third, fs::TrustedItemKind::File)) result |= 4;
        _exit(result);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1 | 2) << "bit 1: own item, 2: root's, 4: a third user's";
}

// The rule itself, for what the table above cannot reach: the root folder,
// a folder above that is writable by others, what each refusal says, and
// that the item opened is the item judged.
TEST(TrustedItem, OwnerModeAndPlaceDecide) {
    namespace fs = platform::fs;
    platform::Error why;
    EXPECT_TRUE(fs::isTrustedItem("/", fs::TrustedItemKind::Folder, &why)) << why.description;
    EXPECT_TRUE(fs::isTrustedItem("/tmp", fs::TrustedItemKind::SharedFolder, &why)) << why.description;
    EXPECT_FALSE(fs::isTrustedItem("/tmp", fs::TrustedItemKind::Folder, &why));
    EXPECT_EQ(why.description, "/tmp is writable by group or others (mode 1777)");
    EXPECT_EQ(why.code, EACCES);
    EXPECT_FALSE(fs::isTrustedItem("/tmp", fs::TrustedItemKind::File, &why));
    // A path that cannot be opened names the failing call.
    EXPECT_FALSE(fs::isTrustedItem("/nonexistent-folder/x", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, "/nonexistent-folder/x cannot be opened: No such file or directory");
    EXPECT_EQ(why.operation, "open");
    EXPECT_EQ(why.code, ENOENT);
    EXPECT_FALSE(fs::isTrustedItem("", fs::TrustedItemKind::File, &why));

    TempDir dir;
    testsupport::writeText(dir / "open/deeper/file", "x");
    EXPECT_FALSE(fs::isTrustedItem(dir / "open/deeper/missing", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.code, ENOENT);
    std::filesystem::permissions(dir / "open", std::filesystem::perms(0777));
    EXPECT_FALSE(fs::isTrustedItem(dir / "open/deeper/file", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "open is writable by group or others (mode 0777)");
    // A link of root's above the item is followed, and the folders it leads
    // to are judged; the item itself is never a link.
    std::filesystem::create_directory_symlink(dir / "open/deeper", dir / "via");
    EXPECT_FALSE(fs::isTrustedItem(dir / "via/file", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "open is writable by group or others (mode 0777)");
    std::filesystem::permissions(dir / "open", std::filesystem::perms(0755));
    EXPECT_TRUE(fs::isTrustedItem(dir / "via/file", fs::TrustedItemKind::File, &why)) << why.description;
    std::filesystem::create_symlink(dir / "open/deeper/file", dir / "open/link");
    EXPECT_FALSE(fs::isTrustedItem(dir / "open/link", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "open/link is a symbolic link");
    EXPECT_EQ(why.code, ELOOP);

    // What is read is what was judged: the file opened stays the one read
    // even when its name is given to another file afterwards.
    auto opened = fs::openTrustedItem(dir / "via/file", fs::TrustedItemKind::File, &why);
    ASSERT_TRUE(opened) << why.description;
    testsupport::writeText(dir / "open/deeper/other", "y");
    std::filesystem::rename(dir / "open/deeper/other", dir / "open/deeper/file");
    char byte = 0;
    EXPECT_EQ(::read(opened->get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // A link of another user, or one in a folder of another user, is refused
    // and named, whatever it points at.
    if (geteuid() != 0) return;
    std::filesystem::create_directory_symlink(dir / "open/deeper", dir / "theirs");
    ASSERT_EQ(::lchown((dir / "theirs").c_str(), trust::kNobody, trust::kNobodyGroup), 0);
    EXPECT_FALSE(fs::isTrustedItem(dir / "theirs/file", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "theirs is a symbolic link of user 65534");
    EXPECT_EQ(why.code, ELOOP);
    makeFolder(dir / "their-folder");
    std::filesystem::create_directory_symlink(dir / "open/deeper", dir / "their-folder/via");
    ASSERT_EQ(::chown((dir / "their-folder").c_str(), trust::kNobody, trust::kNobodyGroup), 0);
    EXPECT_FALSE(fs::isTrustedItem(dir / "their-folder/via/file", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "their-folder belongs to user 65534");
    EXPECT_EQ(why.code, EACCES);
}

// In a folder everyone may write (sticky, as /tmp), a file of root's is
// taken only when root put it there: another user can hard-link any file of
// root's into such a folder where hard links are not restricted.
TEST(TrustedItem, AHardLinkInAFolderOthersMayWriteIsNoTrustInput) {
    namespace fs = platform::fs;
    if (geteuid() != 0) GTEST_SKIP() << "an ordinary user's own files are trusted wherever they lie";
    TempDir dir;
    testsupport::writeText(dir / "root-only/settings", "x");
    testsupport::writeText(dir / "shared/own", "x");
    std::filesystem::permissions(dir / "shared", std::filesystem::perms(01777));
    // Made here as root, as a user could where fs.protected_hardlinks is 0.
    ASSERT_EQ(::link((dir / "root-only/settings").c_str(), (dir / "shared/link").c_str()), 0);
    platform::Error why;
    EXPECT_TRUE(fs::isTrustedItem(dir / "shared/own", fs::TrustedItemKind::File, &why)) << why.description;
    EXPECT_FALSE(fs::isTrustedItem(dir / "shared/link", fs::TrustedItemKind::File, &why));
    EXPECT_EQ(why.description, dir / "shared/link is a hard link or a file of another user's in a folder others may write");
    EXPECT_EQ(why.code, EACCES);
    // In a folder only its owner may write, every file is the owner's to have put there.
    EXPECT_TRUE(fs::isTrustedItem(dir / "root-only/settings", fs::TrustedItemKind::File, &why)) << why.description;
}

// A file its writer keeps replacing atomically (as the settings writers do)
// is always read whole, either the old or the new text, never refused as
// changing: a replacement between judging and opening is judged afresh.
TEST(TrustedItem, AFileRewrittenAtomicallyIsReadWhole) {
    namespace fs = platform::fs;
    TempDir dir;
    const std::string path = dir / "settings";
    testsupport::writeText(path, "first");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 4000; ++i) {
            const std::string next = path + ".next";
            testsupport::writeText(next, i % 2 ? "first" : "second");
            std::filesystem::rename(next, path);
        }
        done = true;
    });
    int reads = 0;
    std::vector<std::string> refusals;
    while (!done) {
        platform::Error why;
        auto text = fs::readTrustedFile(path, 1024, &why);
        ++reads;
        if (!text)
            refusals.push_back(why.description);
        else if (*text != "first" && *text != "second")
            refusals.push_back("read \"" + *text + "\"");
    }
    writer.join();
    EXPECT_GT(reads, 0);
    EXPECT_TRUE(refusals.empty()) << refusals.size() << " of " << reads << " reads failed, first: " << refusals.front();
}

// A folder made where it is missing is made relative to a parent that passed
// the rule, with the mode asked for whatever the umask; one that was there
// is judged as it is, never changed.
TEST(TrustedItem, FoldersAreMadeOnlyBelowFoldersThatPass) {
    namespace fs = platform::fs;
    TempDir dir;
    platform::Error why;
    const mode_t savedMask = ::umask(077);
    auto made = fs::makeTrustedFolder(dir / "a/b/c", fs::TrustedItemKind::Folder, 0751, &why);
    ::umask(savedMask);
    ASSERT_TRUE(made) << why.description;
    EXPECT_EQ(made->path(), dir / "a/b/c");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    makeFolder(dir / "open");
    std::filesystem::permissions(dir / "open", std::filesystem::perms(0777));
    EXPECT_FALSE(fs::makeTrustedFolder(dir / "open/x", fs::TrustedItemKind::Folder, 0755, &why));
    EXPECT_EQ(why.description, dir / "open is writable by group or others (mode 0777)");
    EXPECT_FALSE(testsupport::exists(dir / "open/x"));
    EXPECT_FALSE(fs::makeTrustedFolder(dir / "open", fs::TrustedItemKind::Folder, 0755, &why));
    ASSERT_EQ(::stat((dir / "open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

}  // namespace
