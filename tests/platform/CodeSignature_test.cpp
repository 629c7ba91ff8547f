#include "platform/codesign/CodeSignature.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <thread>

#include "platform/fs/FileManager.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Task.h"
#include "platform/value/HexString.h"
#include "platform/xpc/XPCUserShares.h"
#include "support/BinaryPropertyList.h"
#include "support/Events.h"
#include "support/Signing.h"
#include "support/TestSupport.h"

namespace cs = platform::codesign;
namespace sig = testsupport::signing;
using testsupport::TempDir;

namespace {

const char* kMakerRequirement =
    "certificate leaf[subject.O] = \"Nerova\" and anchor apple generic and "
    "certificate 1[field.1.2.840.113635.100.6.2.6] exists";

bool satisfies(const cs::StaticCode& code, const char* text) {
    auto requirement = cs::Requirement::parse(text);
    return requirement && code.checkValidity(&*requirement);
}

// Rewrites one field of a signature file without signing again.
void editSignature(const std::string& file, const std::function<void(NRVDictionary&)>& edit) {
    auto value = platform::plist::readFile(cs::signatureFilePath(file));
    ASSERT_TRUE(value && value->asDictionary());
    NRVDictionary d = *value->asDictionary();
    edit(d);
    ASSERT_TRUE(platform::plist::writeFile(cs::signatureFilePath(file), NRVValue(d), platform::plist::Format::XML));
}

// Every case but the intact file, a changed file and another file's
// signature is refused from the signature file alone, before the executable
// is read (`hashed` false).
TEST(CodeSignature, SignedFileIsValidAndEveryKindOfTamperingIsCaught) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> tamper;
        int status;
        bool hashed = false;
    } cases[] = {
        {"intact", [](const std::string&) {}, cs::kCodeSignOK, true},
        {"file changed", [](const std::string& f) { testsupport::writeText(f, "#!/bin/sh\n"); },
         cs::kCodeSignSignatureFailed, true},
        {"another file's signature",
         [](const std::string& f) {
             const std::string other = f + "-other";
             sig::placeTestee(other);
             std::filesystem::resize_file(other, std::filesystem::file_size(other) + 1);
             ASSERT_TRUE(cs::signFile(other, sig::makerOptions("com.nerova.program")));
             std::filesystem::rename(cs::signatureFilePath(other), cs::signatureFilePath(f));
         },
         cs::kCodeSignSignatureFailed, true},
        {"no signature file", [](const std::string& f) { std::filesystem::remove(cs::signatureFilePath(f)); },
         cs::kCodeSignUnsigned},
        {"signature file is a link to the genuine one",
         [](const std::string& f) {
             std::filesystem::rename(cs::signatureFilePath(f), f + ".genuine");
             std::filesystem::create_symlink(f + ".genuine", cs::signatureFilePath(f));
         },
         cs::kCodeSignMalformed},
        {"100 GB sparse signature file",
         [](const std::string& f) { std::filesystem::resize_file(cs::signatureFilePath(f), 100ull << 30); },
         cs::kCodeSignMalformed},
        {"flags raised", [](const std::string& f) { editSignature(f, [](auto& d) { d.set("Flags", NRVValue(0x10001)); }); },
         cs::kCodeSignSignatureFailed},
        {"entitlement added",
         [](const std::string& f) {
             editSignature(f, [](auto& d) {
                 NRVDictionary ent;
                 ent.set("com.apple.security.get-task-allow", NRVValue(true));
                 d.set("Entitlements", NRVValue(ent));
             });
         },
         cs::kCodeSignSignatureFailed},
        {"identifier changed",
         [](const std::string& f) { editSignature(f, [](auto& d) { d.set("Identifier", NRVValue("com.nerova.other")); }); },
         cs::kCodeSignSignatureFailed},
        {"signature dropped", [](const std::string& f) { editSignature(f, [](auto& d) { d.erase("Signature"); }); },
         cs::kCodeSignSignatureFailed},
        {"not a property list", [](const std::string& f) { testsupport::writeText(cs::signatureFilePath(f), "garbage"); },
         cs::kCodeSignMalformed},
        {"unknown version",
         [](const std::string& f) { editSignature(f, [](auto& d) { d.set("FormatVersion", NRVValue(2)); }); },
         cs::kCodeSignMalformed},
        {"signature file is a folder",
         [](const std::string& f) {
             std::filesystem::remove(cs::signatureFilePath(f));
             std::filesystem::create_directory(cs::signatureFilePath(f));
         },
         cs::kCodeSignMalformed},
        {"signature file is a FIFO",
         [](const std::string& f) {
             std::filesystem::remove(cs::signatureFilePath(f));
             ::mkfifo(cs::signatureFilePath(f).c_str(), 0644);
         },
         cs::kCodeSignMalformed},
        {"oversized signature file",
         [](const std::string& f) { testsupport::writeText(cs::signatureFilePath(f), std::string(2 << 20, ' ')); },
         cs::kCodeSignMalformed},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string file = dir / "program";
        sig::placeTestee(file);
        platform::Error error;
        ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program"), &error)) << error.description;
        c.tamper(file);
        const auto hashesBefore = cs::executableHashCount();
        auto code = cs::StaticCode::createWithPath(file, &error);
        ASSERT_TRUE(code) << c.name;
        auto requirement = cs::Requirement::parse(kMakerRequirement);
        bool valid = code->checkValidity(&*requirement, &error);
        EXPECT_EQ(cs::executableHashCount() - hashesBefore, c.hashed ? 1u : 0u) << c.name;
        EXPECT_EQ(valid, c.status == cs::kCodeSignOK) << c.name;
        EXPECT_EQ(valid ? 0 : error.status, c.status) << c.name << ": " << error.description;
    }
}

TEST(CodeSignature, SigningInformationAndDesignatedRequirement) {
    TempDir dir;
    const std::string file = dir / "program";
    sig::placeTestee(file);
    auto options = sig::makerOptions("com.nerova.program");
    options.entitlements.set("com.nerova.some", NRVValue(true));
    ASSERT_TRUE(cs::signFile(file, options));
    auto code = cs::StaticCode::createWithPath(file);
    ASSERT_TRUE(code);
    const auto& info = code->signingInformation();
    const std::string team = sig::buildTeamIdentifier();
    EXPECT_TRUE(info.isSigned);
    EXPECT_EQ(info.identifier, "com.nerova.program");
    EXPECT_EQ(info.teamIdentifier, team);
    EXPECT_EQ(info.flags, cs::kCodeSignFlagRuntime);
    EXPECT_EQ(info.designatedRequirement, "identifier \"com.nerova.program\" and anchor apple generic and "
                                          "certificate leaf[subject.OU] = \"" + team + "\"");
    ASSERT_EQ(info.certificates.size(), 2u);
    EXPECT_EQ(info.certificates[0].subjectO, "Nerova");
    EXPECT_EQ(info.certificates[0].subjectOU, team);
    EXPECT_EQ(info.cdhash, *cs::sha256OfFile(file));
    ASSERT_TRUE(info.entitlements.find("com.nerova.some"));
    auto dr = cs::Requirement::parse(info.designatedRequirement);
    ASSERT_TRUE(dr);
    EXPECT_TRUE(code->checkValidity(&*dr));

    // A key that does not belong to the leaf makes no signature.
    auto mismatched = sig::makerOptions("com.nerova.program");
    mismatched.privateKeyPath = sig::authorityFile("other-leaf.key");
    platform::Error error;
    EXPECT_FALSE(cs::signFile(file, mismatched, &error));
    EXPECT_EQ(error.status, cs::kCodeSignSigningFailed);
}

TEST(CodeSignature, AdhocAndUnsignedFiles) {
    TempDir dir;
    const std::string adhoc = dir / "adhoc";
    sig::placeTestee(adhoc);
    cs::SignOptions o;
    o.identifier = "adhoc-program";
    o.adhoc = true;
    ASSERT_TRUE(cs::signFile(adhoc, o));
    auto code = cs::StaticCode::createWithPath(adhoc);
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->checkValidity(nullptr));
    EXPECT_EQ(code->signingInformation().flags, cs::kCodeSignFlagAdhoc);
    EXPECT_TRUE(code->signingInformation().certificates.empty());
    EXPECT_FALSE(satisfies(*code, "anchor apple generic"));

    const std::string unsigned_ = dir / "unsigned";
    sig::placeTestee(unsigned_);
    auto plain = cs::StaticCode::createWithPath(unsigned_);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->signingInformation().isSigned);
    platform::Error error;
    EXPECT_FALSE(plain->checkValidity(nullptr, &error));
    EXPECT_EQ(error.status, cs::kCodeSignUnsigned);

    EXPECT_FALSE(cs::StaticCode::createWithPath(dir / "missing", &error));
    EXPECT_EQ(error.status, cs::kCodeSignNoSuchCode);
    EXPECT_FALSE(cs::StaticCode::createWithPath(dir.path(), &error));
}

// The chain must end at an anchor of the policy, and its leaf must be meant
// for code signing: a leaf the same authority issued for another use (a
// server's) vouches for no program.
TEST(CodeSignature, ChainMustEndAtAnAnchorFromALeafMeantForCodeSigning) {
    TempDir dir;
    std::string why;
    const auto serverLeaf = sig::leafNotForCodeSigningOptions(dir.path(), "com.nerova.program", &why);
    ASSERT_TRUE(serverLeaf) << why;
    std::filesystem::create_directory(dir / "no-anchors");
    const std::string anchored = sig::writePolicy(dir / "policy.plist", {});
    const std::string unanchored = sig::writePolicy(dir / "no-anchors.plist", {}, dir / "no-anchors");
    const struct {
        const char* name;
        cs::SignOptions options;
        const std::string& policy;
        bool anchorTrusted;
    } cases[] = {
        {"maker's leaf", sig::makerOptions("com.nerova.program"), anchored, true},
        {"maker's leaf, no anchors", sig::makerOptions("com.nerova.program"), unanchored, false},
        {"leaf not for code signing", *serverLeaf, anchored, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / (std::string(c.name) + "/program");
        sig::placeTestee(file);
        ASSERT_TRUE(cs::signFile(file, c.options));
        testsupport::ScopedEnv env("NRV_CODESIGN_POLICY", c.policy);
        auto code = cs::StaticCode::createWithPath(file);
        ASSERT_TRUE(code);
        EXPECT_TRUE(code->checkValidity(nullptr));
        EXPECT_EQ(satisfies(*code, "anchor apple generic"), c.anchorTrusted);
        EXPECT_EQ(code->facts().anchorTrusted, c.anchorTrusted);
    }
}

TEST(CodeSignature, RepeatedChecksUseTheCacheUntilTheFileChanges) {
    TempDir dir;
    const std::string file = dir / "program";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
    ASSERT_TRUE(cs::StaticCode::createWithPath(file));
    const auto before = cs::evaluationCount();
    ASSERT_TRUE(cs::StaticCode::createWithPath(file));
    EXPECT_EQ(cs::evaluationCount(), before);

    std::filesystem::resize_file(file, std::filesystem::file_size(file) + 1);
    auto changed = cs::StaticCode::createWithPath(file);
    ASSERT_TRUE(changed);
    EXPECT_EQ(cs::evaluationCount(), before + 1);
    EXPECT_FALSE(changed->checkValidity(nullptr));
}

// A file rewritten within the clock tick of its last change keeps its
// times, and so the identity the hash cache knows it by: a check right
// after the signed contents were written, and a rewrite in place with other
// bytes of the same size right after that, must not find the signed
// contents' hash for the new ones. Kernels with fine-grained change times
// for files just looked at (6.13 and later, on most file systems) give the
// rewrite a new time anyway, so there this cannot lose; on older ones the
// rewrite lands in the check's tick in nearly every round.
TEST(CodeSignature, AFileRewrittenInTheTickOfItsCheckIsHashedAgain) {
    TempDir dir;
    const std::string file = dir / "program";
    const std::string signedBytes(64 << 10, 'a'), otherBytes(64 << 10, 'b');
    auto rewrite = [&](const std::string& bytes) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    rewrite(signedBytes);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
    int wronglyValid = 0;
    for (int round = 0; round < 100; ++round) {
        rewrite(signedBytes);
        auto intact = cs::StaticCode::createWithPath(file);
        ASSERT_TRUE(intact);
        EXPECT_TRUE(intact->checkValidity(nullptr)) << round;
        rewrite(otherBytes);
        auto changed = cs::StaticCode::createWithPath(file);
        ASSERT_TRUE(changed);
        if (changed->checkValidity(nullptr)) ++wronglyValid;
    }
    EXPECT_EQ(wronglyValid, 0) << "of 100 rounds";
}

// A user who holds a file mapped shared and writable, its pages already
// written once, changes it again without a fault, and on tmpfs (no write
// notification at all) without a new modification or change time: the
// identity the hash cache knows the file by stays. A hash of another user's
// file is therefore never kept; the second check below read the first
// check's hash of the signed bytes for the changed ones before.
TEST(CodeSignature, AnotherUsersFileChangedThroughItsMappingIsHashedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    char folder[] = "/dev/shm/nrv-codesign-XXXXXX";
    if (!::mkdtemp(folder)) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string dir = folder, file = dir + "/program";
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    constexpr std::size_t kSize = 64 << 10;
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls safe after a fork of a threaded process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0755);
        if (fd < 0 || ::ftruncate(fd, kSize) != 0) ::_exit(2);
        void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) ::_exit(3);
        auto* bytes = static_cast<char*>(mapped);
        std::memset(bytes, 'a', kSize);
        char step = 0;
        if (::write(fromChild[1], "m", 1) != 1 || ::read(toChild[0], &step, 1) != 1) ::_exit(4);
        std::memset(bytes, 'b', kSize);
        ::munmap(mapped, kSize);
        ::close(fd);
        ::_exit(::write(fromChild[1], "c", 1) == 1 ? 0 : 5);
    }
    char step = 0;
    ASSERT_EQ(::read(fromChild[0], &step, 1), 1);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
    struct stat signedState {};
    ASSERT_EQ(::stat(file.c_str(), &signedState), 0);
    auto intact = cs::StaticCode::createWithPath(file);
    ASSERT_TRUE(intact);
    EXPECT_TRUE(intact->checkValidity(nullptr));

    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    ASSERT_EQ(::read(fromChild[0], &step, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
    struct stat changedState {};
    ASSERT_EQ(::stat(file.c_str(), &changedState), 0);
    // What the attack needs: the change left the file's times as they were.
    EXPECT_TRUE(changedState.st_mtim.tv_sec == signedState.st_mtim.tv_sec && changedState.st_mtim.tv_nsec == signedState.st_mtim.tv_nsec);
    EXPECT_TRUE(changedState.st_ctim.tv_sec == signedState.st_ctim.tv_sec && changedState.st_ctim.tv_nsec == signedState.st_ctim.tv_nsec);
    auto changed = cs::StaticCode::createWithPath(file);
    ASSERT_TRUE(changed);
    platform::Error error;
    EXPECT_FALSE(changed->checkValidity(nullptr, &error));
    EXPECT_EQ(error.status, cs::kCodeSignSignatureFailed);
    std::filesystem::remove_all(dir);
}

// A hostile user cannot make checks expensive with big files: an unsigned
// file, or one larger than any signed program with a genuine signature file
// copied beside it, is refused without being read, under every name it has;
// a file within the size limit is hashed once whatever its names.
TEST(CodeSignature, BigFilesAndTheirHardLinksAreRefusedWithoutHashing) {
    TempDir dir;
    const std::string genuine = dir / "genuine";
    sig::placeTestee(genuine);
    ASSERT_TRUE(cs::signFile(genuine, sig::makerOptions("com.nerova.program")));
    auto requirement = cs::Requirement::parse(kMakerRequirement);
    ASSERT_TRUE(requirement);

    // Names `count` hard links of `file`, each with a copy of the genuine
    // signature file when asked, and checks every name; returns the seconds
    // all checks took.
    auto checkAllNames = [&](const std::string& file, int count, bool withSignature, int expectedStatus) {
        std::vector<std::string> names{file};
        for (int i = 0; i < count; ++i) {
            names.push_back(file + "-link" + std::to_string(i));
            std::filesystem::create_hard_link(file, names.back());
        }
        if (withSignature) {
            for (const auto& name : names) std::filesystem::copy_file(cs::signatureFilePath(genuine), cs::signatureFilePath(name));
        }
        const auto start = std::chrono::steady_clock::now();
        for (const auto& name : names) {
            platform::Error error;
            auto code = cs::StaticCode::createWithPath(name, &error);
            if (!code) {
                ADD_FAILURE() << name << ": " << error.description;
                continue;
            }
            EXPECT_FALSE(code->checkValidity(&*requirement, &error)) << name;
            EXPECT_EQ(error.status, expectedStatus) << name << ": " << error.description;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    const std::string huge = dir / "huge";
    {
        std::ofstream create(huge);
    }
    std::filesystem::resize_file(huge, 4ull << 30);
    std::filesystem::permissions(huge, std::filesystem::perms(0755));
    const auto hashesBefore = cs::executableHashCount();
    // Hashing 4 GiB takes seconds; a refusal from the signature file alone
    // takes microseconds, so a second for 18 checks holds on a loaded machine.
    EXPECT_LT(checkAllNames(huge, 8, false, cs::kCodeSignUnsigned), 1.0);
    const std::string hugeSigned = dir / "huge-signed";
    std::filesystem::create_hard_link(huge, hugeSigned);
    EXPECT_LT(checkAllNames(hugeSigned, 8, true, cs::kCodeSignSignatureFailed), 1.0);
    EXPECT_EQ(cs::executableHashCount(), hashesBefore);

    // Within the limit the hash is taken once, by the file's identity.
    const std::string big = dir / "big";
    {
        std::ofstream create(big);
    }
    std::filesystem::resize_file(big, 16u << 20);
    checkAllNames(big, 8, true, cs::kCodeSignSignatureFailed);
    EXPECT_EQ(cs::executableHashCount(), hashesBefore + 1);

    // The limit itself: a file of exactly the limit is hashed, one byte more
    // is refused unread.
    for (const std::uint64_t size : {cs::kMaxExecutableSize, cs::kMaxExecutableSize + 1}) {
        const std::string file = dir / ("limit-" + std::to_string(size));
        {
            std::ofstream create(file);
        }
        std::filesystem::resize_file(file, size);
        const auto before = cs::executableHashCount();
        checkAllNames(file, 0, true, cs::kCodeSignSignatureFailed);
        EXPECT_EQ(cs::executableHashCount(), before + (size <= cs::kMaxExecutableSize ? 1 : 0)) << size;
    }
}

// What the signature file states is judged before the file is read: a
// requirement that its identifier, team or certificates fail refuses a
// genuine signature copied beside a big file without hashing it, and only a
// requirement that holds for them lets the check hash the file.
TEST(CodeSignature, ARequirementTheSignatureFileFailsIsRefusedWithoutHashing) {
    TempDir dir;
    const std::string genuine = dir / "genuine";
    sig::placeTestee(genuine);
    ASSERT_TRUE(cs::signFile(genuine, sig::makerOptions("com.nerova.program")));
    const std::string team = sig::buildTeamIdentifier();
    const struct {
        const char* requirement;
        bool hashed;
        int status;
    } cases[] = {
        {"identifier \"com.nerova.other\" and anchor apple generic", false, cs::kCodeSignRequirementFailed},
        {"certificate leaf[subject.OU] = \"QZ9OTHER01\"", false, cs::kCodeSignRequirementFailed},
        {"anchor apple", false, cs::kCodeSignRequirementFailed},
        {"identifier \"com.nerova.program\" and anchor apple generic", true, cs::kCodeSignSignatureFailed},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requirement);
        const std::string big = dir / ("big" + std::to_string(n++));
        {
            std::ofstream create(big);
        }
        std::filesystem::resize_file(big, cs::kMaxExecutableSize);
        std::filesystem::copy_file(cs::signatureFilePath(genuine), cs::signatureFilePath(big));
        auto requirement = cs::Requirement::parse(c.requirement);
        ASSERT_TRUE(requirement);
        platform::Error error;
        auto code = cs::StaticCode::createWithPath(big, &error);
        ASSERT_TRUE(code) << error.description;
        EXPECT_EQ(code->checkSignatureFile(&*requirement), c.hashed);
        const auto readBefore = sig::bytesReadByThisProcess();
        EXPECT_FALSE(code->checkValidity(&*requirement, &error));
        EXPECT_EQ(error.status, c.status) << error.description;
        const auto read = sig::bytesReadByThisProcess() - readBefore;
        if (c.hashed) {
            EXPECT_GE(read, cs::kMaxExecutableSize);
        } else {
            EXPECT_LT(read, 1u << 20);
        }
    }
}

// Hashing is rationed. Checks of another user's big files at the same time
// hash one of them at once and refuse the others at once, instead of taking
// a core each or holding their callers; checks of root's files meanwhile
// are never refused and hash every file.
TEST(CodeSignature, ChecksOfAnotherUsersFilesHashOneAtATime) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::string genuine = dir / "genuine";
    sig::placeTestee(genuine);
    ASSERT_TRUE(cs::signFile(genuine, sig::makerOptions("com.nerova.program")));

    constexpr int kTheirs = 6, kRoots = 2;
    std::vector<std::string> files;
    for (int i = 0; i < kTheirs + kRoots; ++i) {
        const std::string file = i < kTheirs ? theirs + "/big" + std::to_string(i) : dir / ("root-big" + std::to_string(i));
        const std::string signature = cs::signatureFilePath(genuine);
        auto make = [file, signature] {
            std::error_code failed;
            { std::ofstream create(file); }
            std::filesystem::resize_file(file, cs::kMaxExecutableSize, failed);
            if (!failed) std::filesystem::copy_file(signature, cs::signatureFilePath(file), failed);
            return failed ? failed.message() : std::string("made");
        };
        ASSERT_EQ(i < kTheirs ? testsupport::asUnprivilegedUser(make) : make(), "made") << file;
        files.push_back(file);
    }
    std::vector<std::optional<cs::StaticCode>> codes;
    for (const auto& file : files) {
        codes.push_back(cs::StaticCode::createWithPath(file));
        ASSERT_TRUE(codes.back()) << file;
    }

    std::vector<platform::Error> errors(files.size());
    std::atomic<int> waiting{static_cast<int>(files.size())};
    const auto hashesBefore = cs::executableHashCount();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < files.size(); ++i) {
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            EXPECT_FALSE(codes[i]->checkValidity(nullptr, &errors[i]));
        });
    }
    for (auto& t : threads) t.join();

    int theirsHashed = 0, theirsRefused = 0;
    for (int i = 0; i < kTheirs; ++i) {
        const auto& e = errors[static_cast<std::size_t>(i)];
        if (e.status == cs::kCodeSignSignatureFailed) {
            ++theirsHashed;
        } else {
            ++theirsRefused;
            EXPECT_EQ(e.status, cs::kCodeSignNoSuchCode);
            EXPECT_EQ(e.description, "'" + files[static_cast<std::size_t>(i)] +
                                         "' is not checked now: a file of user 65534 is being hashed already");
        }
    }
    // One hash of such a file takes a good part of a second: the others
    // asked while it ran. (A thread held up that long by a loaded machine
    // may find the slot free again, so more than one may have hashed.)
    EXPECT_GE(theirsRefused, kTheirs - 2);
    for (int i = kTheirs; i < kTheirs + kRoots; ++i) {
        const auto& e = errors[static_cast<std::size_t>(i)];
        EXPECT_EQ(e.status, cs::kCodeSignSignatureFailed) << e.description;
    }
    EXPECT_EQ(cs::executableHashCount() - hashesBefore, static_cast<std::uint64_t>(theirsHashed + kRoots));
}

// A process of another user pays for the hashing its check asks for, whoever
// owns the file it runs: one that runs a program of root's, or one of the
// system's programs (platform code, hashed whatever its size), is refused at
// once while that user's share of hashing is taken, instead of waiting for
// a slot of root's (any user can run each of the thousands of system
// programs, more than the cache keeps). Once the share is free the same
// processes are checked: the refusal was not kept. A process of root's
// running a copy of the same program is served meanwhile, and so is a third
// user's process running the busy user's own program: the owner of a file
// pays only for processes that run as no user with a share.
TEST(CodeSignature, ProcessesPayForHashingTheFilesTheyRunAndOwnersOnlyForTheirOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    const std::string system = "/usr/bin/sleep";
    struct stat systemStat {};
    if (::stat(system.c_str(), &systemStat) != 0 || systemStat.st_uid != 0 || (systemStat.st_mode & 022))
        GTEST_SKIP() << system << " is not a system program here";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string theirs = dir / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const std::string genuine = dir / "genuine";
    sig::placeTestee(genuine);
    ASSERT_TRUE(cs::signFile(genuine, sig::makerOptions("com.nerova.program")));
    const std::string rootsCopy = dir / "roots-copy";
    sig::placeTestee(rootsCopy);
    std::filesystem::resize_file(rootsCopy, std::filesystem::file_size(rootsCopy) + 1);
    ASSERT_TRUE(cs::signFile(rootsCopy, sig::makerOptions("com.nerova.program")));
    // Their own copy of the program, as a user installs one for themself:
    // never cached, as its owner may write it, so hashed at every check.
    const std::string theirProgram = theirs + "/program";
    sig::placeTestee(theirProgram);
    std::filesystem::resize_file(theirProgram, std::filesystem::file_size(theirProgram) + 2);
    ASSERT_TRUE(cs::signFile(theirProgram, sig::makerOptions("com.nerova.program")));
    ASSERT_EQ(::chown(theirProgram.c_str(), 65534, 65534), 0);
    // A third user (no entry in the user database needed).
    constexpr uid_t kThirdUser = 64999;
    // Their big file: its hash holds their share while the checks below run.
    const std::string big = theirs + "/big";
    ASSERT_EQ(testsupport::asUnprivilegedUser([&] {
                  std::error_code failed;
                  { std::ofstream create(big); }
                  std::filesystem::resize_file(big, cs::kMaxExecutableSize, failed);
                  if (!failed) std::filesystem::copy_file(cs::signatureFilePath(genuine), cs::signatureFilePath(big), failed);
                  return failed ? failed.message() : std::string("made");
              }),
              "made");

    struct Case {
        std::string name;
        std::string program;
        std::vector<std::string> arguments;
        uid_t user;
        std::string refusalWhileTheirShareIsTaken;  // empty: served
    };
    const std::string forThem = "a file is being hashed for user 65534 already";
    const std::string ofTheirs = "a file of user 65534 is being hashed already";
    const Case cases[] = {
        {"their process running root's program", genuine, {}, 65534, forThem},
        {"their process running a system program", system, {"60"}, 65534, forThem},
        {"their process running their program", theirProgram, {}, 65534, ofTheirs},
        {"root's process running a copy of root's program", rootsCopy, {}, 0, ""},
        // The file's owner pays only when nobody else that has a share runs it:
        // a third user running it must not get their programs refused.
        {"a third user's process running their program", theirProgram, {}, kThirdUser, ""},
    };
    std::list<platform::Task> rootsTasks;  // a Task does not move
    std::vector<pid_t> pids;
    for (const auto& c : cases) {
        pid_t pid = -1;
        if (c.user != 0) {
            pid = sig::launchAsUser(c.user, c.program, c.arguments);
        } else {
            platform::Task& task = rootsTasks.emplace_back();
            task.launchPath = c.program;
            ASSERT_TRUE(task.launch());
            pid = task.processIdentifier();
        }
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(sig::waitForExec(pid, c.program)) << c.name;
        pids.push_back(pid);
    }
    auto check = [&](std::size_t i, platform::Error* error) {
        auto code = cs::StaticCode::createWithProcess(pids[i], platform::process::processStartTime(pids[i]), error);
        return code && code->checkValidity(nullptr, error);
    };

    auto theirBig = cs::StaticCode::createWithPath(big);
    ASSERT_TRUE(theirBig);
    const auto hashesBefore = cs::executableHashCount();
    std::atomic<bool> hashed{false};
    std::thread hashing([&] {
        EXPECT_FALSE(theirBig->checkValidity(nullptr));
        hashed = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return cs::executableHashCount() > hashesBefore; }, std::chrono::seconds(10)));
    std::vector<platform::Error> errors(std::size(cases));
    std::vector<bool> valid(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) valid[i] = check(i, &errors[i]);
    // Still hashing: what was refused was refused for the share, not after it.
    const bool stillHashing = !hashed.load();
    hashing.join();
    ASSERT_TRUE(stillHashing) << "their file was hashed before the checks ended; the machine is too slow for this test";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid[i], c.refusalWhileTheirShareIsTaken.empty()) << errors[i].description;
        if (!c.refusalWhileTheirShareIsTaken.empty()) {
            EXPECT_EQ(errors[i].status, cs::kCodeSignNoSuchCode);
            EXPECT_EQ(errors[i].description, "'" + c.program + "' is not checked now: " + c.refusalWhileTheirShareIsTaken);
        }
        platform::Error error;
        EXPECT_TRUE(check(i, &error)) << error.description;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].user != 0) ::kill(pids[i], SIGKILL), ::waitpid(pids[i], nullptr, 0);
    for (auto& task : rootsTasks) task.terminate(), task.waitUntilExit();
}

// A signature file of a few kilobytes of references to one text expands to
// thousands of values when read (within the general bounds of property
// lists, a file of 1 MiB to hundreds of megabytes, at every check of it).
// A signature holds well under a hundred: one of more than a few thousand is
// refused as malformed before it is built.
TEST(CodeSignature, ASignatureFileOfThousandsOfValuesIsRefusedBeforeItIsBuilt) {
    using testsupport::bigEndian;
    // {FormatVersion: 1, Identifier: "x", Flags: 0, CDHash: <32 bytes>,
    //  Junk: [inner, inner, ...] (n), Pad: <8 KiB>}, inner = ["AAAA", ...] (n).
    auto signatureOf = [](std::uint64_t n) {
        auto ref = [](std::uint64_t r) { return bigEndian(r, 2); };
        auto text = [](const std::string& t) { return std::string(1, static_cast<char>(0x50 + t.size())) + t; };
        std::string dict = "\xD6";
        for (std::uint64_t r = 1; r <= 12; ++r) dict += ref(r);
        std::string outer = std::string("\xAF\x11") + bigEndian(n, 2), inner = outer;
        for (std::uint64_t i = 0; i < n; ++i) outer += ref(13), inner += ref(14);
        return testsupport::binaryPlist(
            {dict, text("FormatVersion"), text("Identifier"), text("Flags"), text("CDHash"), text("Junk"), text("Pad"),
             std::string("\x10\x01"), text("x"), std::string("\x10\x00", 2), std::string("\x4F\x10\x20") + std::string(32, '\x01'),
             outer, std::string("\x4F\x11") + bigEndian(8192, 2) + std::string(8192, '\0'), inner, text("AAAA")},
            2);
    };
    TempDir dir;
    struct Case {
        std::uint64_t perArray;
        const char* reason;
    } cases[] = {
        {60, "the signature has no usable certificate chain"},
        {70, "malformed signature file '<signature>': more values than a signature holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perArray);
        const std::string file = dir / ("program-" + std::to_string(c.perArray));
        sig::placeTestee(file);
        std::string bytes = signatureOf(c.perArray);
        testsupport::writeText(cs::signatureFilePath(file), bytes);
        ASSERT_LT(bytes.size(), 16u << 10);
        platform::Error error;
        auto code = cs::StaticCode::createWithPath(file, &error);
        ASSERT_TRUE(code) << error.description;
        EXPECT_FALSE(code->checkSignatureFile(nullptr, &error));
        EXPECT_EQ(error.status, cs::kCodeSignMalformed);
        std::string reason = c.reason;
        if (auto at = reason.find("<signature>"); at != std::string::npos)
            reason.replace(at, 11, cs::signatureFilePath(file));
        EXPECT_EQ(error.description, reason);
    }
}

namespace {

// A maker-signed program placed in `dir` (opened to other users) and run by
// "nobody"; its pid once it runs the program, or -1.
pid_t runSignedProgramAsNobody(const TempDir& dir, const std::string& program) {
    if (::chmod(dir.path().c_str(), 0755) != 0) return -1;
    sig::placeTestee(program);
    if (!cs::signFile(program, sig::makerOptions("com.nerova.program"))) return -1;
    const pid_t pid = sig::launchAsNobody(program);
    if (pid <= 0) return -1;
    if (!sig::waitForExec(pid, program)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

// Reading a signature file for another user's process holds memory (the
// file and what it decodes to) while it lasts: it is taken from that user's
// share of input, so the checks of a flood of its connections hold no more
// than the share at once. A user whose share is taken gets its checks
// refused at once, and checked again once it is free.
TEST(CodeSignature, ChecksOfAnotherUsersProcessesHoldTheirShareOfInputWhileTheyRead) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    TempDir dir;
    const std::string program = dir / "program";
    const pid_t pid = runSignedProgramAsNobody(dir, program);
    ASSERT_GT(pid, 0);
    auto check = [&](platform::Error* error) {
        auto code = cs::StaticCode::createWithProcess(pid, platform::process::processStartTime(pid), error);
        return code && code->checkValidity(nullptr, error);
    };
    auto& shares = platform::xpc::UserShares::shared();
    const std::size_t share = shares.limits(platform::xpc::SharedResource::Input).share;
    const std::size_t held = shares.heldBy(65534, platform::xpc::SharedResource::Input);
    {
        // What is left of the share is less than one signature file may hold.
        auto flood = shares.charge(65534, platform::xpc::SharedResource::Input, share - held - (1u << 20));
        ASSERT_TRUE(flood);
        platform::Error error;
        EXPECT_FALSE(check(&error));
        EXPECT_EQ(error.status, cs::kCodeSignNoSuchCode);
        EXPECT_EQ(error.description,
                  "'" + program + "' is not checked now: the checks made for user 65534 hold their share of memory already");
    }
    platform::Error error;
    EXPECT_TRUE(check(&error)) << error.description;
    EXPECT_EQ(shares.heldBy(65534, platform::xpc::SharedResource::Input), held);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Each check of another user's process reads that process's memory map and
// more, on a thread of its own: one process of "nobody" with 60,000 mappings
// and 2,000 connections made a root service hold 900 MB on 70 threads. A
// user has a share of checks under way (eight); one more is refused at once,
// and checked once a check of that user has ended. A process of more than
// about 20,000 mappings is refused without reading its map to the end.
TEST(CodeSignature, ChecksOfAnotherUsersProcessesAreRationed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    TempDir dir;
    const std::string program = dir / "program";
    const pid_t pid = runSignedProgramAsNobody(dir, program);
    ASSERT_GT(pid, 0);
    const auto start = platform::process::processStartTime(pid);
    const std::size_t share = platform::xpc::UserShares::shared().limits(platform::xpc::SharedResource::PeerChecks).share;
    std::vector<cs::StaticCode> underWay;
    for (std::size_t i = 0; i < share; ++i) {
        platform::Error error;
        auto code = cs::StaticCode::createWithProcess(pid, start, &error);
        ASSERT_TRUE(code) << i << ": " << error.description;
        underWay.push_back(std::move(*code));
    }
    platform::Error error;
    EXPECT_FALSE(cs::StaticCode::createWithProcess(pid, start, &error));
    EXPECT_EQ(error.status, cs::kCodeSignNoSuchCode);
    EXPECT_EQ(error.description, "process " + std::to_string(pid) +
                                     " is not checked now: user 65534 has as many checks under way as it may");
    underWay.pop_back();
    auto code = cs::StaticCode::createWithProcess(pid, start, &error);
    ASSERT_TRUE(code) << error.description;
    EXPECT_TRUE(code->checkValidity(nullptr, &error)) << error.description;
    underWay.clear();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // A process of "nobody" with 45,000 mappings (its map some 2.2 MB of text).
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t mapper = ::fork();
    if (mapper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(125);
        for (int i = 0; i < 45000; ++i)
            if (::mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
                MAP_FAILED)
                ::_exit(124);
        (void)!::write(ready[1], "R", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_FALSE(cs::StaticCode::createWithProcess(mapper, platform::process::processStartTime(mapper), &error));
    EXPECT_EQ(error.description, "the mappings of process " + std::to_string(mapper) + " cannot be read");
    ::kill(mapper, SIGKILL);
    ::waitpid(mapper, nullptr, 0);
}

// The caches keep a few hundred entries. Another user can make as many as
// there are programs it may run (thousands of system programs) or files it
// makes; those go into a part of their own, which is emptied when full
// without touching what was judged for root and this user.
TEST(CodeSignature, AnotherUsersEntriesNeverPushRootsOutOfTheCache) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    TempDir dir;
    const std::string ours = dir / "ours";
    sig::placeTestee(ours);
    ASSERT_TRUE(cs::signFile(ours, sig::makerOptions("com.nerova.program")));
    ASSERT_TRUE(cs::StaticCode::createWithPath(ours)->checkValidity(nullptr));
    std::vector<std::string> theirs;
    for (int i = 0; i < 600; ++i) {
        const std::string file = dir / ("theirs-" + std::to_string(i));
        testsupport::writeText(file, "not a program " + std::to_string(i));
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        theirs.push_back(file);
    }
    for (const auto& file : theirs) EXPECT_FALSE(cs::StaticCode::createWithPath(file)->checkValidity(nullptr));
    const auto evaluations = cs::evaluationCount();
    const auto hashes = cs::executableHashCount();
    EXPECT_TRUE(cs::StaticCode::createWithPath(ours)->checkValidity(nullptr));
    EXPECT_EQ(cs::evaluationCount(), evaluations);
    EXPECT_EQ(cs::executableHashCount(), hashes);
}

// The signature file is read up to 1 MiB, and its chain may hold up to eight
// certificates: a file and a chain at each bound are accepted, one byte or
// one certificate more is refused (a chain that long is not signed at all).
TEST(CodeSignature, SignatureFilesAndChainsAreReadUpToTheirBounds) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
        SCOPED_TRACE(size);
        const std::string file = dir / ("program-" + std::to_string(size));
        sig::placeTestee(file);
        ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
        std::string text = testsupport::readText(cs::signatureFilePath(file));
        const std::size_t end = text.rfind("</plist>");
        ASSERT_NE(end, std::string::npos);
        ASSERT_LT(text.size(), size);
        text.insert(end, size - text.size(), ' ');
        testsupport::writeText(cs::signatureFilePath(file), text);
        platform::Error error;
        auto code = cs::StaticCode::createWithPath(file, &error);
        const bool valid = code && code->checkValidity(nullptr, &error);
        EXPECT_EQ(valid, size <= (std::size_t{1} << 20)) << error.description;
        if (!valid) {
            EXPECT_EQ(error.status, cs::kCodeSignMalformed);
        }
    }

    for (const std::size_t certificates : {8, 9}) {
        SCOPED_TRACE(certificates);
        const std::string file = dir / ("chain-" + std::to_string(certificates));
        sig::placeTestee(file);
        auto options = sig::makerOptions("com.nerova.program");
        options.certificatePaths.resize(certificates, sig::authorityFile("intermediate.pem"));
        platform::Error error;
        const bool signedFile = cs::signFile(file, options, &error);
        EXPECT_EQ(signedFile, certificates <= 8) << error.description;
        if (!signedFile) {
            // Planted by hand: the ninth certificate is refused when read.
            ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
            editSignature(file, [](NRVDictionary& d) {
                NRVArray chain = *d.find("Certificates")->asArray();
                chain.resize(9, chain.back());
                d.set("Certificates", NRVValue(chain));
            });
        }
        auto code = cs::StaticCode::createWithPath(file, &error);
        const bool valid = code && code->checkValidity(nullptr, &error);
        EXPECT_EQ(valid, certificates <= 8) << error.description;
        if (!valid) {
            EXPECT_EQ(error.status, cs::kCodeSignMalformed);
        }
    }
}

// The anchors folder is read to its 256th file: an anchor in that place is
// trusted, in the 257th it is not looked at.
TEST(CodeSignature, TheAnchorsFolderIsReadToItsTwoHundredFiftySixthFile) {
    TempDir dir;
    const std::string file = dir / "program";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.program")));
    for (const int before : {255, 256}) {
        SCOPED_TRACE(before);
        const std::string anchors = dir / ("anchors-" + std::to_string(before));
        std::filesystem::create_directories(anchors);
        ::chmod(anchors.c_str(), 0755);
        for (int i = 0; i < before; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "a%03d.pem", i);
            testsupport::writeText(anchors + "/" + name, "not a certificate\n");
        }
        std::filesystem::copy_file(sig::authorityFile("anchors/root.pem"), anchors + "/z-root.pem");
        testsupport::ScopedEnv env("NRV_CODESIGN_POLICY",
                                   sig::writePolicy(dir / ("policy-" + std::to_string(before) + ".plist"), {}, anchors));
        auto code = cs::StaticCode::createWithPath(file);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->facts().anchorTrusted, before < 256);
    }
}

TEST(CodeSignature, RunningProcessIsCheckedByItsMappedFileAndStartTime) {
    TempDir dir;
    const std::string signedFile = dir / "signed";
    sig::placeTestee(signedFile);
    ASSERT_TRUE(cs::signFile(signedFile, sig::makerOptions("com.nerova.program")));

    platform::Task good;
    good.launchPath = signedFile;
    ASSERT_TRUE(good.launch());
    ASSERT_TRUE(sig::waitForExec(good.processIdentifier(), signedFile));
    auto goodStart = platform::process::processStartTime(good.processIdentifier());
    ASSERT_TRUE(goodStart);
    platform::Error error;
    auto code = cs::StaticCode::createWithProcess(good.processIdentifier(), *goodStart, &error);
    ASSERT_TRUE(code) << error.description;
    EXPECT_TRUE(code->checkValidity(nullptr, &error)) << error.description;
    EXPECT_EQ(code->signingInformation().identifier, "com.nerova.program");
    EXPECT_FALSE(cs::StaticCode::createWithProcess(good.processIdentifier(), *goodStart + 1, &error));
    EXPECT_EQ(error.status, cs::kCodeSignProcessChanged);
    good.terminate();
    good.waitUntilExit();
    EXPECT_FALSE(cs::StaticCode::createWithProcess(good.processIdentifier(), *goodStart, &error));

    // An unsigned program whose path is then taken over by a signed file
    // and its signature stays unsigned: the check reads the mapped file.
    const std::string evil = dir / "evil";
    sig::placeTestee(evil);
    std::filesystem::resize_file(evil, std::filesystem::file_size(evil) + 1);
    platform::Task task;
    task.launchPath = evil;
    ASSERT_TRUE(task.launch());
    ASSERT_TRUE(sig::waitForExec(task.processIdentifier(), evil));
    auto start = platform::process::processStartTime(task.processIdentifier());
    ASSERT_TRUE(start);
    const std::string copy = dir / "copy";
    std::filesystem::copy_file(signedFile, copy);
    std::filesystem::copy_file(cs::signatureFilePath(signedFile), cs::signatureFilePath(copy));
    std::filesystem::rename(copy, evil);
    std::filesystem::rename(cs::signatureFilePath(copy), cs::signatureFilePath(evil));
    ASSERT_TRUE(cs::StaticCode::createWithPath(evil)->checkValidity(nullptr));
    auto running = cs::StaticCode::createWithProcess(task.processIdentifier(), *start, &error);
    ASSERT_TRUE(running) << error.description;
    EXPECT_FALSE(running->checkValidity(nullptr));
    task.terminate();
    task.waitUntilExit();
}

TEST(CodeSignature, RootOwnedSystemProgramsArePlatformCode) {
    struct stat st {};
    if (::stat("/usr/bin/env", &st) != 0 || st.st_uid != 0) GTEST_SKIP() << "/usr/bin/env is not root-owned here";
    auto code = cs::StaticCode::createWithPath("/usr/bin/env");
    ASSERT_TRUE(code);
    EXPECT_TRUE(code->signingInformation().isPlatformCode);
    EXPECT_EQ(code->signingInformation().identifier, "env");
    EXPECT_TRUE(satisfies(*code, "anchor apple"));
    EXPECT_FALSE(satisfies(*code, "anchor apple generic"));
}

TEST(CodeSignature, CanonicalEncodingIgnoresKeyOrder) {
    cs::SignatureFields a, b;
    a.identifier = b.identifier = "x";
    a.entitlements.set("one", NRVValue(true));
    a.entitlements.set("two", NRVValue(false));
    b.entitlements.set("two", NRVValue(false));
    b.entitlements.set("one", NRVValue(true));
    EXPECT_EQ(cs::canonicalEncoding(a), cs::canonicalEncoding(b));
    b.entitlements.set("one", NRVValue(1));
    EXPECT_NE(cs::canonicalEncoding(a), cs::canonicalEncoding(b));
}

// Fixed fields: every kind of value the encoding meets.
cs::SignatureFields pinnedFields() {
    cs::SignatureFields f;
    f.identifier = "com.nerova.pinned";
    f.teamIdentifier = "TEAM123456";
    f.flags = 0x10000;
    f.entitlements.set("com.nerova.flag", NRVValue(true));
    f.entitlements.set("com.nerova.list", NRVValue(NRVArray{NRVValue("a"), NRVValue(7)}));
    f.designatedRequirement = "identifier \"com.nerova.pinned\" and anchor apple generic";
    for (int i = 0; i < 32; ++i) f.cdhash.push_back(static_cast<std::uint8_t>(i * 7));
    f.certificates = {NRVData{0x30, 0x82, 0x01}, NRVData{0x30, 0x03}};
    f.signature = NRVData{0xde, 0xad};
    return f;
}

std::string sha256Hex(const NRVData& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return platform::lowercaseHex(std::span<const std::uint8_t>(digest, length));
}

// The signed bytes of every signature already made must not change: a
// different encoding would make them all fail to verify.
TEST(CodeSignature, SignedBytesAreStable) {
    cs::SignatureFields full = pinnedFields();
    cs::SignatureFields bare;
    bare.identifier = "x";
    EXPECT_EQ(sha256Hex(cs::canonicalEncoding(full)), "c668285b0bd2b437416755541bdcda9037f91a8d7d81af094178d17f1b79fcd7");
    EXPECT_EQ(sha256Hex(cs::canonicalEncoding(bare)), "29573a1b2307e965ceb0989db86b1ed4171249a6f911bf2249427e421082d911");
    // The signature itself is not part of what it signs.
    full.signature.clear();
    EXPECT_EQ(sha256Hex(cs::canonicalEncoding(full)), "c668285b0bd2b437416755541bdcda9037f91a8d7d81af094178d17f1b79fcd7");
}

// The file leaves out an empty team identifier and a missing signature; the
// signed bytes carry every field but the signature.
TEST(CodeSignature, SignatureFileKeys) {
    TempDir dir;
    auto keysOfFile = [&](const cs::SignatureFields& f) {
        const std::string path = dir.path() + "/f.nrvsig";
        EXPECT_TRUE(cs::writeSignatureFile(path, f));
        auto value = platform::plist::readFile(path);
        std::string keys;
        if (value && value->asDictionary())
            for (const auto& k : value->asDictionary()->keys()) keys += (keys.empty() ? "" : ",") + k;
        auto back = cs::readSignatureFile(path);
        EXPECT_TRUE(back && back->teamIdentifier == f.teamIdentifier && back->signature == f.signature &&
                    back->certificates == f.certificates && back->entitlements == f.entitlements);
        return keys;
    };
    cs::SignatureFields full = pinnedFields();
    EXPECT_EQ(keysOfFile(full),
              "FormatVersion,Identifier,TeamIdentifier,Flags,Entitlements,DesignatedRequirement,CDHash,Certificates,"
              "Signature");
    full.teamIdentifier.clear();
    full.signature.clear();
    EXPECT_EQ(keysOfFile(full),
              "FormatVersion,Identifier,Flags,Entitlements,DesignatedRequirement,CDHash,Certificates");
}

// A text field holding a NUL or malformed UTF-8 shows as another name in
// logs and displays: the file is malformed, not read as another identifier.
TEST(CodeSignature, TextFieldsWithNulOrMalformedUTF8AreMalformed) {
    TempDir dir;
    const std::string path = dir.path() + "/f.nrvsig";
    cs::SignatureFields fields = pinnedFields();
    for (const char* key : {"Identifier", "TeamIdentifier", "DesignatedRequirement"}) {
        ASSERT_TRUE(cs::writeSignatureFile(path, fields));
        auto text = platform::fs::readFile(path);
        ASSERT_TRUE(text);
        const std::string opening = std::string("<key>") + key + "</key>\n\t<string>";
        const auto at = text->find(opening);
        ASSERT_NE(at, std::string::npos) << key;
        for (const std::string& bad : {std::string("\0", 1), std::string("\xfe")}) {
            std::string edited = *text;
            edited.insert(at + opening.size() + 3, bad);
            ASSERT_TRUE(platform::fs::writeFile(path, edited));
            platform::Error error;
            EXPECT_FALSE(cs::readSignatureFile(path, &error)) << key;
            EXPECT_EQ(error.status, cs::kCodeSignMalformed) << key;
        }
    }
}

// The signature file the fuzz target found the NUL with.
TEST(CodeSignature, FuzzFindingWithNulInTheIdentifierIsMalformed) {
    platform::Error error;
    EXPECT_FALSE(cs::readSignatureFile(std::string(NRV_SOURCE_DIR) + "/fuzz/corpus/signature_file/identifier-with-nul",
                                       &error));
    EXPECT_EQ(error.status, cs::kCodeSignMalformed);
}

// The committed fuzz seed was signed by a developer key for a fixed program
// text: its signature still verifies only while the canonical encoding of the
// signed fields is the one it was made over.
TEST(CodeSignature, CommittedDeveloperSignatureStillVerifies) {
    TempDir dir;
    const std::string program = dir / "program";
    ASSERT_TRUE(platform::fs::writeFile(program, "nerova fuzz program: the signature beside it is what is tested\n"));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    std::filesystem::copy_file(std::string(NRV_SOURCE_DIR) + "/fuzz/corpus/signature_file/developer-signed",
                               cs::signatureFilePath(program));
    auto fields = cs::readSignatureFile(cs::signatureFilePath(program));
    ASSERT_TRUE(fields);
    ASSERT_FALSE(fields->signature.empty());
    auto code = cs::StaticCode::createWithPath(program);
    ASSERT_TRUE(code);
    platform::Error error;
    EXPECT_TRUE(code->checkValidity(nullptr, &error)) << error.description;
}

}  // namespace
