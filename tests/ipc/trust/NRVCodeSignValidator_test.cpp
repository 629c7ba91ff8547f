/*
 * Checks the code-signing validator against real launched processes and files under a private
 * trust policy. The fixture points NRV_CODESIGN_POLICY at a policy that lists only <tmp>/allowed,
 * sends the log to a capture sink, and launches signed copies of a test program to get their audit
 * tokens. Table-driven tests then compare the validator's verdicts with the exact error lines it
 * logged in the "signing" category. Other tests check how much a refusal reads, that bad or stale
 * tokens are refused, that repeated checks leave the evaluation count unchanged, what file signing
 * info reports for each kind of signature, and the fixed paths and sign-type names used when no
 * test policy is given.
 */
#include "ipc/trust/NRVCodeSignValidator.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ipc/xpc/NRVXPCConnectionAuditToken.h"
#include "platform/log/LogStore.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/Task.h"
#include "support/Signing.h"
#include "support/TestSupport.h"

namespace cs = platform::codesign;
namespace plog = platform::log;
namespace sig = testsupport::signing;
using testsupport::TempDir;

namespace {

// A private trust policy whose one allowed place is <tmp>/allowed, and a
// capture of the signing log.
class CodeSignValidatorTest : public ::testing::Test {
protected:
    // Only allowed_ goes into the policy, so outside_ serves as a place the policy does not list
    // for the cases below. env_ holds the variable for the fixture's lifetime.
    void SetUp() override {
        allowed_ = dir_ / "allowed";
        outside_ = dir_ / "outside";
        std::filesystem::create_directories(allowed_);
        std::filesystem::create_directories(outside_);
        env_ = std::make_unique<testsupport::ScopedEnv>("NRV_CODESIGN_POLICY",
                                                        sig::writePolicy(dir_ / "policy.plist", {allowed_}));
        // From here on, every validator call records into capture_. Each test still clears the
        // capture just before the call it inspects.
        plog::setSink(capture_);
    }
    // The sink is removed first, then each peer is terminated and waited for, so no launched
    // program outlives its test.
    void TearDown() override {
        plog::setSink(nullptr);
        for (auto& t : tasks_) {
            t->terminate();
            t->waitUntilExit();
        }
    }

    // Waiting for the exec makes the token describe the signed program, not whatever the pid ran
    // before. Failures use EXPECT so the helper still returns. A missing token comes back as a
    // default AuditToken, which the validator refuses as "No audit token". The task is kept so
    // TearDown can stop it.
    platform::AuditToken launch(const std::string& path) {
        auto task = std::make_unique<platform::Task>();
        task->launchPath = path;
        EXPECT_TRUE(task->launch()) << path;
        EXPECT_TRUE(sig::waitForExec(task->processIdentifier(), path));
        auto token = platform::process::auditTokenForPid(task->processIdentifier());
        EXPECT_TRUE(token);
        tasks_.push_back(std::move(task));
        return token.value_or(platform::AuditToken{});
    }

    // Returns Error-level signing messages in logged order. Tests compare them as exact strings,
    // so rewording a log line breaks them.
    std::vector<std::string> signingErrors() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records()) {
            if (r.category == "signing" && r.level == plog::Level::Error) out.push_back(r.message);
        }
        return out;
    }
    // Matches a signing record of any level, which lets tests find informational lines that
    // signingErrors skips.
    bool logged(const std::string& message) const {
        for (const auto& r : capture_->records()) {
            if (r.category == "signing" && r.message == message) return true;
        }
        return false;
    }

    // Each fixture gets its own temporary folder, and allowed_ and outside_ are made inside it.
    TempDir dir_;
    std::string allowed_, outside_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
    // The sink is shared between the log and the fixture, so records stay readable while the sink
    // is installed.
    std::shared_ptr<plog::CaptureSink> capture_ = std::make_shared<plog::CaptureSink>();
    std::vector<std::unique_ptr<platform::Task>> tasks_;
};

// Takes the options by value, so base options from makerOptions are never changed and can be
// reused across cases.
cs::SignOptions withEntitlement(cs::SignOptions o, const std::string& name, bool value) {
    o.entitlements.set(name, NRVValue(value));
    return o;
}

// Each case signs a fresh copy of the test program in its own way and launches it. maker is the
// expected result of both isNerovaSignType forms, hardened is the expected result of the
// entitlement check, and expectedError must appear among the logged errors, or nothing may be
// logged when it is empty.
TEST_F(CodeSignValidatorTest, PeersAreJudgedByTheirSignatures) {
    // When true, this entitlement fails the hardened check. The "set to false" case shows that its
    // mere presence is not refused.
    const std::string getTaskAllow = "com.apple.security.get-task-allow";
    // Ad hoc but hardened: the hardened check passes while the requirement check refuses it.
    cs::SignOptions adhoc;
    adhoc.identifier = "com.nerova.adhoc";
    adhoc.adhoc = true;
    adhoc.hardenedRuntime = true;
    // Signed by the maker but without hardened runtime, so only the hardened check should fail.
    auto notHardened = sig::makerOptions("com.nerova.peer");
    notHardened.hardenedRuntime = false;

    struct Case {
        const char* name;
        bool inAllowedPlace;
        std::function<void(const std::string&)> sign;
        bool maker;
        bool hardened;
        std::string expectedError;  // one of the signing log's error lines
    } cases[] = {
        {"correct", true, [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::makerOptions("com.nerova.peer"))); }, true, true, ""},
        {"missing signature file", true, [](auto&) {}, false, false,
         "Failed to run SecCodeCheckValidityWithErrors. Error: code object is not signed at all"},
        {"tampered hash", true,
         [](auto& f) {
             ASSERT_TRUE(cs::signFile(f, sig::makerOptions("com.nerova.peer")));
             // Extending the file by one byte after signing makes its recorded hash stale. Both
             // checks then refuse it at the point of obtaining signing information.
             std::filesystem::resize_file(f, std::filesystem::file_size(f) + 1);
         },
         false, false, "Failed to obtain signing information; status: -67061"},
        {"other team", true, [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::otherTeamOptions("com.other.peer"))); },
         false, true,
         "Failed to run SecCodeCheckValidityWithErrors. Error: code failed to satisfy specified code requirement(s)"},
        {"not hardened", true, [&](auto& f) { ASSERT_TRUE(cs::signFile(f, notHardened)); }, true, false,
         "Hardened runtime is not set for the connecting process"},
        {"unwanted entitlement", true,
         [&](auto& f) { ASSERT_TRUE(cs::signFile(f, withEntitlement(sig::makerOptions("com.nerova.peer"), getTaskAllow, true))); },
         true, false, "The problematic `com.apple.security.get-task-allow` entitlement is enabled"},
        {"entitlement set to false", true,
         [&](auto& f) { ASSERT_TRUE(cs::signFile(f, withEntitlement(sig::makerOptions("com.nerova.peer"), getTaskAllow, false))); },
         true, true, ""},
        {"library validation disabled", true,
         [&](auto& f) {
             // Disabling library validation is refused in the same way as get-task-allow.
             ASSERT_TRUE(cs::signFile(f, withEntitlement(sig::makerOptions("com.nerova.peer"),
                                                         "com.apple.security.cs.disable-library-validation", true)));
         },
         true, false, "The problematic `com.apple.security.cs.disable-library-validation` entitlement is enabled"},
        {"ad hoc", true, [&](auto& f) { ASSERT_TRUE(cs::signFile(f, adhoc)); }, false, true,
         "Failed to run SecCodeCheckValidityWithErrors. Error: code failed to satisfy specified code requirement(s)"},
        {"outside the maker's places", false,
         [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::makerOptions("com.nerova.peer"))); }, false, true,
         "Nerova executable is not in expected path."},
        {"component identifier outside the maker's places", false,
         [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::makerOptions("com.nerova.rivovovuvev.eventmonitor"))); }, false,
         true, "Nerova executable is not in expected path."},
        {"installer outside the maker's places", false,
         [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::makerOptions(NRVCodeSignValidator::kNerovaInstallerIdentifier))); },
         true, true, ""},
    };
    // Gives every case its own file name (peer0, peer1, ...), so no case reuses an earlier case's
    // running file.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases outside the allowed place go under outside_. For example, the fourth case ("other
        // team", n = 3) writes <allowed>/peer3.
        const std::string file = (c.inAllowedPlace ? allowed_ : outside_) + "/peer" + std::to_string(n++);
        sig::placeTestee(file);
        c.sign(file);
        const platform::AuditToken token = launch(file);
        // The capture is cleared after launch, so only the validator's records remain. The three
        // checks share one capture, so expectedError may come from any of them.
        capture_->clear();
        EXPECT_EQ(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(token), c.maker);
        EXPECT_EQ(NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(token), c.hardened);
        // The serialized form of the same token must give the same verdict as the struct form.
        EXPECT_EQ(NRVCodeSignValidator::isNerovaSignTypeForAuditTokenData(NRVXPCConnectionAuditToken::auditTokenData(&token)),
                  c.maker);
        auto errors = signingErrors();
        if (c.expectedError.empty()) {
            // gtest streams the message only when the expectation fails, which means errors is
            // non-empty, so front() always has an element there.
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.expectedError), errors.end())
                << (errors.empty() ? "no error logged" : errors.front());
        }
    }
}

// Another user copies a genuine signature file beside a big file of their
// own (the largest a signed program may be) and runs it. Where the place or
// the signature's team refuses the program anyway, the check refuses it
// without reading the file; only the installer's signature, which may run
// from anywhere, makes the check hash the file (and refuse it).
TEST_F(CodeSignValidatorTest, CopiedSignaturesBesideBigFilesAreRefusedUnreadWhereThePlaceOrTheTeamRefuses) {
    // Root is needed to chown folders and act as another user. The test is skipped where that user
    // cannot run the test program.
    if (geteuid() != 0) GTEST_SKIP() << "needs root and the second user";
    if (auto why = testsupport::unprivilegedUserCannotRun(sig::testeeProgram())) GTEST_SKIP() << *why;
    // The user may write in both places; the policy still allows one of them.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // Both folders become owned by uid and gid 65534. The genuine folder, made next, stays with
    // root.
    for (const std::string& folder : {allowed_, outside_}) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // The genuine signed programs are made and signed only by this process. The other user copies
    // only their signature files.
    const std::string genuineFolder = dir_ / "genuine";
    std::filesystem::create_directories(genuineFolder);

    // folder binds to allowed_ or outside_ by reference, and those members outlive the array.
    struct Case {
        const char* name;
        const std::string& folder;
        cs::SignOptions options;
        bool hashed;
        std::string expectedError;
    } cases[] = {
        {"the maker's signature outside the maker's places", outside_, sig::makerOptions("com.nerova.peer"), false,
         "Nerova executable is not in expected path."},
        {"another team's signature in an allowed place", allowed_, sig::otherTeamOptions("com.other.peer"), false,
         "Failed to run SecCodeCheckValidityWithErrors. Error: code failed to satisfy specified code requirement(s)"},
        {"the installer's signature outside the maker's places", outside_,
         sig::makerOptions(NRVCodeSignValidator::kNerovaInstallerIdentifier), true,
         "Failed to run SecCodeCheckValidityWithErrors. Error: the file's hash does not match its signature"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string genuine = genuineFolder + "/program" + std::to_string(n);
        const std::string big = c.folder + "/big" + std::to_string(n++);
        sig::placeTestee(genuine);
        ASSERT_TRUE(cs::signFile(genuine, c.options));
        const std::string testee = sig::testeeProgram();
        // The copy, the resize, the borrowed signature file and the mode change all run as the
        // other user. The first failing step ends the chain, and its message is returned instead
        // of "made".
        const std::string made = testsupport::asUnprivilegedUser([&] {
            std::error_code failed;
            std::filesystem::copy_file(testee, big, failed);
            // Zero-fills the file up to kMaxExecutableSize. Hashing it would then read at least
            // that many bytes, which the measurement below can detect.
            if (!failed) std::filesystem::resize_file(big, cs::kMaxExecutableSize, failed);
            // Attaches a genuine signature that was made for a different file.
            if (!failed) std::filesystem::copy_file(cs::signatureFilePath(genuine), cs::signatureFilePath(big), failed);
            if (!failed) std::filesystem::permissions(big, std::filesystem::perms(0755), failed);
            return failed ? failed.message() : std::string("made");
        });
        ASSERT_EQ(made, "made");
        const pid_t pid = sig::launchAsNobody(big);
        ASSERT_GT(pid, 0);
        // Kills and reaps the peer when the iteration ends, including when an ASSERT below returns
        // early from the test body.
        struct Reaper {
            pid_t pid;
            ~Reaper() {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        } reaper{pid};
        ASSERT_TRUE(sig::waitForExec(pid, big));
        auto token = platform::process::auditTokenForPid(pid);
        ASSERT_TRUE(token);
        capture_->clear();
        // The counter is read around the maker check alone, so the difference is what that one
        // call read.
        const std::uint64_t readBefore = sig::bytesReadByThisProcess();
        EXPECT_FALSE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(*token));
        const std::uint64_t read = sig::bytesReadByThisProcess() - readBefore;
        // The signature file, the anchors and a few lines of /proc: far
        // below a MiB. Hashing reads the whole file.
        if (c.hashed) {
            // Only the installer identifier is accepted from any place, so the file is hashed in
            // full before the mismatch is reported.
            EXPECT_GE(read, cs::kMaxExecutableSize);
        } else {
            EXPECT_LT(read, 1u << 20);
        }
        auto errors = signingErrors();
        EXPECT_NE(std::find(errors.begin(), errors.end(), c.expectedError), errors.end())
            << (errors.empty() ? "no error logged" : errors.front());
    }
}

// A maker-signed peer with one harmless boolean entitlement passes. Its flags and entitlements are
// logged in exactly the shown text. The capture is not cleared, so the search covers everything
// since SetUp.
TEST_F(CodeSignValidatorTest, HardenedCheckLogsFlagsAndEntitlements) {
    const std::string file = allowed_ + "/peer";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, withEntitlement(sig::makerOptions("com.nerova.peer"), "com.nerova.harmless", true)));
    auto token = launch(file);
    EXPECT_TRUE(NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(token));
    EXPECT_TRUE(logged("The info flags of the connecting process: 65536"));
    EXPECT_TRUE(logged("The entitlements of the connecting process: {com.nerova.harmless : 1}")) ;
}

// Starts from a live maker token that passes. Each crafted token then differs from it in one
// field, so each refusal is due to that field.
TEST_F(CodeSignValidatorTest, UntrustworthyTokensAreRefused) {
    const std::string file = allowed_ + "/peer";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.peer")));
    const platform::AuditToken live = launch(file);
    ASSERT_TRUE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(live));

    // Copies every field of the live token except the pid.
    auto withPid = [&](std::int32_t pid) {
        return platform::AuditToken::make(live.auditUid(), live.euid(), live.egid(), live.ruid(), live.rgid(), pid,
                                          live.startTime());
    };
    // Same pid, but the start time is moved by one, as a new process on a reused pid would
    // present.
    auto reused = platform::AuditToken::make(live.auditUid(), live.euid(), live.egid(), live.ruid(), live.rgid(),
                                             live.pid(), live.startTime() + 1);
    struct Case {
        const char* name;
        platform::AuditToken token;
        std::string expectedError;
    } cases[] = {
        {"zero token", platform::AuditToken{}, "Failed codesign validation: No audit token"},
        {"pid 0", withPid(0), "Failed to get SecCode with the audit token for connection from the process with PID: '0' error: -67068"},
        {"pid 1", withPid(1), "Failed to get SecCode with the audit token for connection from the process with PID: '1' error: -67068"},
        {"start time changed (pid reused)", reused,
         "Failed to get SecCode with the audit token for connection from the process with PID: '" +
             std::to_string(live.pid()) + "' error: -67067"},
    };
    // Both checks must refuse, and the first logged error must match exactly. The ASSERT stops the
    // test before front() could run on an empty vector.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        EXPECT_FALSE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(c.token));
        EXPECT_FALSE(NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(c.token));
        auto errors = signingErrors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.expectedError);
    }

    capture_->clear();
    // A 31-byte buffer, one byte shorter than the 32 bytes produced for a null token below, is
    // refused as no token at all.
    EXPECT_FALSE(NRVCodeSignValidator::isNerovaSignTypeForAuditTokenData(NRVData(31, 1)));
    EXPECT_EQ(signingErrors(), std::vector<std::string>{"Failed codesign validation: No audit token"});
    // A null token pointer yields 32 zero bytes, not an empty buffer.
    EXPECT_EQ(NRVXPCConnectionAuditToken::auditTokenData(nullptr), NRVData(32, 0));

    // A process that has ended is not trusted by its old token.
    tasks_.front()->terminate();
    // Waiting for exit makes sure the process is gone before its old token is checked again.
    tasks_.front()->waitUntilExit();
    // This same token passed at the start of the test, so a verdict from before the exit must not
    // carry over.
    EXPECT_FALSE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(live));
}

// After one passing round of both checks, five more rounds on the same live token must leave
// evaluationCount unchanged.
TEST_F(CodeSignValidatorTest, RepeatedPeerChecksDoNotHashAgain) {
    const std::string file = allowed_ + "/peer";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.peer")));
    auto token = launch(file);
    ASSERT_TRUE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(token));
    ASSERT_TRUE(NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(token));
    const auto before = cs::evaluationCount();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(NRVCodeSignValidator::isNerovaSignTypeForAuditToken(token));
        EXPECT_TRUE(NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(token));
    }
    EXPECT_EQ(cs::evaluationCount(), before);
}

// Maker and other-developer signatures are valid and report two authorities; ad hoc and unsigned
// files report none. Every case echoes the Deep option as 1 and reports the file size, a
// 40-character SHA-1 hex digest, and a lastError exactly when the file is invalid.
TEST_F(CodeSignValidatorTest, FileSigningInfoByKindOfSignature) {
    cs::SignOptions adhoc;
    adhoc.identifier = "com.nerova.adhoc";
    adhoc.adhoc = true;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> sign;
        bool valid;
        std::int64_t signType;
        std::size_t authorities;
    } cases[] = {
        {"maker", [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::makerOptions("com.nerova.file"))); }, true, NRVSignTypeNerova, 2},
        {"other developer", [](auto& f) { ASSERT_TRUE(cs::signFile(f, sig::otherTeamOptions("com.other.file"))); }, true,
         NRVSignTypeAppleDeveloper, 2},
        {"ad hoc", [&](auto& f) { ASSERT_TRUE(cs::signFile(f, adhoc)); }, false, NRVSignTypeAdhoc, 0},
        {"unsigned", [](auto&) {}, false, NRVSignTypeNotSigned, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These files sit in the temporary folder itself, outside both policy places, yet the
        // maker case is still valid: the place plays no part in this info.
        const std::string file = dir_ / ("file" + std::to_string(n++));
        sig::placeTestee(file);
        c.sign(file);
        auto info = NRVCodeSignValidator::codeSignInfoForPath(file, NRVCodeSignValidator::kCodeSignOptionDeep);
        EXPECT_EQ(info.isValid, c.valid);
        EXPECT_EQ(info.signType, c.signType);
        EXPECT_EQ(info.authorities.size(), c.authorities);
        EXPECT_EQ(info.codeSignOptions, 1u);
        EXPECT_EQ(info.fileSize, std::filesystem::file_size(file));
        EXPECT_EQ(info.sha1.size(), 40u);
        EXPECT_EQ(info.lastError.has_value(), !c.valid);
    }

    const std::string abc = dir_ / "abc";
    testsupport::writeText(abc, "abc");
    // With options 0 and an unsigned text file, sha1 is still the SHA-1 of the file's bytes, here
    // the three bytes abc.
    auto info = NRVCodeSignValidator::codeSignInfoForPath(abc, 0);
    EXPECT_EQ(info.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");

    const std::string missing = dir_ / "missing";
    // A missing path gives kCodeSignNoSuchCode and three messages joined by "|". The middle one
    // carries stat's errno, 2 (ENOENT).
    info = NRVCodeSignValidator::codeSignInfoForPath(missing, 0);
    EXPECT_FALSE(info.isValid);
    EXPECT_EQ(info.lastStatusCode, cs::kCodeSignNoSuchCode);
    EXPECT_EQ(info.lastError, "Failed to run SecStaticCodeCreateWithPath for the path '" + missing + "'.|stat() error: 2|"
                              "Failed to open the path '" + missing + "' for reading.");

    struct stat st {};
    // Only a root-owned /usr/bin/env is expected to read as a valid platform signature. Otherwise
    // this part is quietly skipped.
    if (::stat("/usr/bin/env", &st) == 0 && st.st_uid == 0) {
        info = NRVCodeSignValidator::codeSignInfoForPath("/usr/bin/env", 0);
        EXPECT_TRUE(info.isValid);
        EXPECT_EQ(info.signType, NRVSignTypeApple);
    }
}

TEST(CodeSignValidator, MakerPathsAndSigningTypes) {
    // Runs with no value for NRV_CODESIGN_POLICY, unlike the fixture tests.
    testsupport::ScopedEnv env("NRV_CODESIGN_POLICY", std::nullopt);
    struct PathCase {
        const char* path;
        bool maker;
    } paths[] = {
        {"/Library/SystemExtensions", true},
        {"/Library/SystemExtensions/ABC/x.systemextension", true},
        {"/Library/SystemExtensionsOther/x", false},
        {"/Library/Nerova/bin/agent", true},
        {"/Library", false},
        {"/tmp/Library/Nerova/x", false},
        {"", false},
    };
    // Paths match by whole component: the folder itself and anything beneath it pass. A sibling
    // whose name merely starts the same, a copy under /tmp, /Library alone and the empty path all
    // fail.
    for (const auto& c : paths) EXPECT_EQ(NRVCodeSignValidator::isNerovaPath(c.path), c.maker) << c.path;
    // The endpoint whitelist holds exactly 9 entries.
    EXPECT_EQ(NRVCodeSignValidator::kNerovaEndpointPathsWhiteList().size(), 9u);

    // team comes from the policy in force, so the maker case matches it whatever that policy
    // holds.
    const std::string team = cs::TrustPolicy::current().teamIdentifier;
    // Builds a signed info with the given requirement, team and flags, with identifier "x" unless
    // one is given.
    auto infoWith = [](std::string dr, std::string teamId, std::uint32_t flags, std::string id = "x") {
        cs::SigningInformation i;
        i.isSigned = true;
        i.identifier = std::move(id);
        i.designatedRequirement = std::move(dr);
        i.teamIdentifier = std::move(teamId);
        i.flags = flags;
        return i;
    };
    struct TypeCase {
        const char* name;
        cs::SigningInformation info;
        std::int64_t type;
    } types[] = {
        {"no identifier", infoWith("anchor apple generic", team, 0, ""), NRVSignTypeNotSigned},
        {"maker", infoWith("identifier \"x\" and anchor apple generic", team, 0), NRVSignTypeNerova},
        {"other developer", infoWith("anchor apple generic", "OTHER", 0), NRVSignTypeAppleDeveloper},
        {"platform", infoWith("identifier \"ls\" and anchor apple", "", 0), NRVSignTypeApple},
        {"ad hoc", infoWith("cdhash H\"00\"", "", 0x2), NRVSignTypeAdhoc},
        {"other", infoWith("identifier \"x\"", "", 0), NRVSignTypeOther},
    };
    // An empty identifier means not signed, even with a requirement. The policy team plus an
    // identifier and "anchor apple generic" gives the maker; another team gives Apple Developer;
    // "anchor apple" without a team gives Apple; flags 0x2 with a cdhash requirement give ad hoc;
    // anything else gives Other.
    for (const auto& c : types) EXPECT_EQ(NRVCodeSignValidator::determineSigningTypeFromSigningInfo(&c.info), c.type) << c.name;
    // A null info pointer reads as not signed rather than failing.
    EXPECT_EQ(NRVCodeSignValidator::determineSigningTypeFromSigningInfo(nullptr), NRVSignTypeNotSigned);

    // Names for sign types 0 through 8. Types 2 and 3 share a name, and type 8 reads Unknown.
    const char* names[] = {"Not Signed", "Not Available", "Nerova", "Nerova", "Apple", "Apple Developer", "Adhoc", "Other", "Unknown"};
    for (int i = 0; i < 9; ++i) {
        NRVSigningInfo info;
        info.signType = i;
        EXPECT_EQ(info.signTypeName(), names[i]);
    }
    // Values below zero also fall back to Unknown.
    NRVSigningInfo negative;
    negative.signType = -1;
    EXPECT_EQ(negative.signTypeName(), "Unknown");
}

}  // namespace
