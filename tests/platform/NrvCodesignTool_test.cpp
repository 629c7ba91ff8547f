// The signing tool as the build and the tests run it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/codesign/CodeSignature.h"
#include "platform/value/HexString.h"
#include "support/Signing.h"
#include "support/TestSupport.h"

namespace cs = platform::codesign;
namespace sig = testsupport::signing;
using testsupport::runProgram;

namespace {

// The tool runs as a separate program from the build's binary folder, so these tests check exit
// statuses and printed text rather than library results.
const std::string kTool = std::string(NRV_BIN_DIR) + "/nrv-codesign";

// Follows one file from unsigned to signed. display must fail with status 1 before signing, and
// signing with a leaf key and two certificates must succeed. verify's statuses then split into 0
// for accepted, 1 for a requirement the file fails, and 2 for commands the tool will not carry
// out: no file, an unknown verb, sign without a key, and one requirement text it will not take.
TEST(NrvCodesignTool, SignVerifyDisplayAndExitStatuses) {
    testsupport::TempDir dir;
    // A name starting with '-' checks that "--" ends option parsing, so the path is read as an
    // operand.
    const std::string file = dir / "-program";  // a name that reads like an option
    sig::placeTestee(file);
    const std::string team = sig::buildTeamIdentifier();

    auto r = runProgram({kTool, "display", "--", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("code object is not signed at all"), std::string::npos) << r.out;

    r = runProgram({kTool, "sign", "--identifier", "com.nerova.tool-test", "--hardened", "--key",
                    sig::authorityFile("leaf.key"), "--cert", sig::authorityFile("leaf.pem"), "--cert",
                    sig::authorityFile("intermediate.pem"), "--", file});
    ASSERT_EQ(r.status, 0) << r.err;

    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"verify", "--", file}, 0},
        {{"verify", "--requirement", "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"", "--", file}, 0},
        {{"verify", "--requirement", "certificate leaf[subject.OU] = \"SOMEONE\"", "--", file}, 1},
        {{"verify", "--requirement", "anchor apple or anchor apple generic", "--", file}, 2},
        {{"verify"}, 2},
        {{"frobnicate", "--", file}, 2},
        {{"sign", "--identifier", "x", "--", file}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The failure message gives the verb and the argument count, since the arguments
        // themselves can be long.
        EXPECT_EQ(runProgram(argv).status, c.status) << c.args.front() << " " << c.args.size();
    }

    // After signing, display must report the identifier, the team taken from the build's
    // certificate, flag 0x10000 named runtime from --hardened, validity, and a CDHash equal to
    // sha256OfFile of the signed file in lowercase hex.
    r = runProgram({kTool, "display", "--", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Identifier=com.nerova.tool-test\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TeamIdentifier=" + team + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("Flags=0x10000 runtime\n"), std::string::npos);
    EXPECT_NE(r.out.find("Validity=valid\n"), std::string::npos);
    auto hash = platform::codesign::sha256OfFile(file);
    ASSERT_TRUE(hash);
    EXPECT_NE(r.out.find("CDHash=" + platform::lowercaseHex(*hash) + "\n"), std::string::npos) << r.out;
}

// By default verify trusts only the policy's anchors and holds the file to
// its own designated requirement; --integrity-only is the one way to accept
// any authority.
TEST(NrvCodesignTool, VerifyTrustsOnlyTheAnchorsUnlessToldOtherwise) {
    testsupport::TempDir dir;
    std::string why;
    // lookalikeOptions builds signing options for a self-made authority carrying the maker's
    // names; when it cannot, it writes the reason into why and the test stops there.
    auto lookalike = sig::lookalikeOptions(dir.path(), "com.nerova.tool-test", &why);
    ASSERT_TRUE(lookalike) << why;
    const std::string team = sig::buildTeamIdentifier();

    // Each case signs a fresh file one way and verifies it twice. By default, byDefault is the
    // expected status and message must appear on standard error. With --integrity-only,
    // integrityOnly is the expected status; only the file whose bytes no longer match fails there.
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> sign;
        int byDefault;
        const char* message;  // in the refusal by default
        int integrityOnly;
    } cases[] = {
        {"maker", [](const std::string& f) { return cs::signFile(f, sig::makerOptions("com.nerova.tool-test")); }, 0,
         "", 0},
        {"self-made authority with the maker's names", [&](const std::string& f) { return cs::signFile(f, *lookalike); },
         1, "does not lead to a trusted anchor", 0},
        {"designated requirement the file fails",
         [](const std::string& f) {
             auto o = sig::makerOptions("com.nerova.tool-test");
             o.designatedRequirement = "identifier \"com.nerova.someone-else\" and anchor apple generic";
             return cs::signFile(f, o);
         },
         1, "does not satisfy its designated requirement", 0},
        {"ad hoc",
         [](const std::string& f) {
             cs::SignOptions o;
             o.identifier = "com.nerova.tool-test";
             o.adhoc = true;
             return cs::signFile(f, o);
         },
         1, "ad hoc signature", 0},
        {"changed after signing",
         [](const std::string& f) {
             bool ok = cs::signFile(f, sig::makerOptions("com.nerova.tool-test"));
             // Growing the file by one byte after signing changes its content, so even the
             // integrity-only check must refuse it with status 1.
             std::filesystem::resize_file(f, std::filesystem::file_size(f) + 1);
             return ok;
         },
         1, "does not match its signature", 1},
    };
    for (const auto& c : cases) {
        testsupport::TempDir place;
        const std::string file = place / "program";
        sig::placeTestee(file);
        ASSERT_TRUE(c.sign(file)) << c.name;
        auto r = runProgram({kTool, "verify", "--", file});
        EXPECT_EQ(r.status, c.byDefault) << c.name << ": " << r.err;
        if (c.byDefault != 0) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
            // A refused file must not also print "valid on disk", so success never shows beside a
            // failure.
            EXPECT_EQ(r.out.find("valid on disk"), std::string::npos) << c.name;
        }
        r = runProgram({kTool, "verify", "--integrity-only", "--", file});
        EXPECT_EQ(r.status, c.integrityOnly) << c.name << " with --integrity-only: " << r.err;
        if (c.integrityOnly == 0) {
            // An accepted integrity-only check must say so, so it is not taken for a full
            // verification.
            EXPECT_NE(r.out.find("integrity only"), std::string::npos) << r.out;
        }
    }
    // An explicit requirement still binds with --integrity-only.
    const std::string file = dir / "other";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, *lookalike));
    // The lookalike signature passes an integrity-only check, but an explicit requirement is still
    // evaluated and fails with 1; --integrity-only given to sign is a usage error, status 2.
    EXPECT_EQ(runProgram({kTool, "verify", "--integrity-only", "--requirement", "anchor apple generic", "--", file}).status, 1);
    EXPECT_EQ(runProgram({kTool, "sign", "--integrity-only", "--identifier", "x", "--adhoc", "--", file}).status, 2);
}

// Asked for help, the tool gives its usage on standard output. verify says
// first what it judged the file as: a root-owned system program is platform
// code, which has no signature file; a program of the maker is signed code.
TEST(NrvCodesignTool, HelpAndWhatVerifyJudgedTheFileAs) {
    // All three spellings must exit 0 with nothing on standard error and the usage at the very
    // start of standard output; rfind from position 0 tests for a prefix.
    for (const char* asked : {"--help", "-h", "help"}) {
        const auto r = runProgram({kTool, asked});
        EXPECT_EQ(r.status, 0) << asked;
        EXPECT_EQ(r.err, "") << asked;
        EXPECT_EQ(r.out.rfind("usage: nrv-codesign sign ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("counts as\nplatform code"), std::string::npos) << r.out;
    }

    testsupport::TempDir dir;
    const std::string file = dir / "program";
    sig::placeTestee(file);
    ASSERT_TRUE(cs::signFile(file, sig::makerOptions("com.nerova.tool-test")));
    auto r = runProgram({kTool, "verify", "--", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, which fixes the order: the judgement with identifier and
    // signer, then valid on disk, then the designated requirement.
    EXPECT_EQ(r.out, file + ": judged as signed code, identifier com.nerova.tool-test, signed by \"Developer ID "
                            "Application: Nerova (" + sig::buildTeamIdentifier() + ")\"\n" +
                         file + ": valid on disk\n" + file + ": satisfies its designated requirement\n");

    struct stat st {};
    // The platform-code path needs a root-owned file that neither group nor others may write, that
    // is (mode & 022) == 0; where /usr/bin/env is not like that, the rest is skipped rather than
    // failed.
    if (::stat("/usr/bin/env", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0)
        GTEST_SKIP() << "/usr/bin/env is not a root-owned program only root may write here";
    // With no signature file for /usr/bin/env, the success below can only come from judging it
    // platform code.
    ASSERT_FALSE(testsupport::exists(cs::signatureFilePath("/usr/bin/env")));
    r = runProgram({kTool, "verify", "/usr/bin/env"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "/usr/bin/env: judged as platform code: a root-owned file in a system folder that no group or other "
              "user may write; no signature file is read\n"
              "/usr/bin/env: valid on disk\n/usr/bin/env: satisfies its designated requirement\n");
}

}  // namespace
