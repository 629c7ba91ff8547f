/*
 * Tests the ZEP collection driver and the Operations catalogues it reads. Each test builds a
 * driver over a temporary directory, either through makeDriver or with a FakeSettings client
 * injected, and points NRV_SYSTEM_ROOT at a fixture or scratch tree through ScopedEnv. The checks
 * then cover the plan text, the copier and executor lists, wildcard expansion, or the files
 * written into staging. The home-edition flag in NRVProductInfo is process-wide, so every test
 * that sets it puts it back to nullopt. The usernames test installs a global capture log sink and
 * removes it again at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "collector/CommandExecutor.h"
#include "collector/DirectoryCopier.h"
#include "collector/FileCopier.h"
#include "collector/Operations.h"
#include "collector/StatusLogger.h"
#include "collector/ZEP.h"
#include "foundation/NRVProductInfo.h"
#include "platform/log/LogStore.h"
#include "settings-client/GlobalSettingsClient.h"
#include "settings-client/SPACipher.h"
#include "support/TestSupport.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Fixture tree used as the system root for the plan-text test; NRV_FIXTURES_DIR must be supplied
// as a compile definition.
const std::string kSampleRoot = std::string(NRV_FIXTURES_DIR) + "/sample-root";

// Tally of catalogue rows, one counter per alternative of the Operations row variant.
struct Counts {
    // Field order follows the variant alternative indices 0 to 5 that count switches on.
    int copyDirectory = 0, copyFile = 0, writeWCKSnapshot = 0, execCmd = 0, subsystem = 0, process = 0;
};

// Counts each row by op.row.index(). An index above 5 falls through the switch uncounted, so the
// per-kind totals add up to the catalogue size only while the variant has these six alternatives
// in this order.
Counts count(const std::vector<Operations>& rows) {
    Counts c;
    for (const auto& op : rows) {
        switch (op.row.index()) {
            case 0: ++c.copyDirectory; break;
            case 1: ++c.copyFile; break;
            case 2: ++c.writeWCKSnapshot; break;
            case 3: ++c.execCmd; break;
            case 4: ++c.subsystem; break;
            case 5: ++c.process; break;
        }
    }
    return c;
}

// A settings service as the driver sees it: string values by service type
// and key, or no connection at all.
class FakeSettings final : public GlobalSettingsClientProtocol {
public:
    // Keyed by the pair (service type, key), so a value stored under the wrong service type is not
    // found; the "wrong service type" case relies on this.
    std::map<std::pair<NRVConfigServiceType, std::string>, std::string> values;
    // When false, every retrieveValue call throws notConnected; this is how the "no service" case
    // stands in for an unreachable settings service.
    bool connected = true;

    void connect(ConnectCallback) override {}
    // Returns a future that is already satisfied, so any wait for the connection returns at once.
    std::future<void> connect() override {
        std::promise<void> ready;
        ready.set_value();
        return ready.get_future();
    }
    void setDelegate(std::shared_ptr<GlobalSettingsClientDelegate>) override {}
    void setSettingsChangedHandler(SettingsChangedHandler) override {}
    // Synchronous read path: the version argument is ignored, a stored entry comes back as a
    // string NRVValue, and a missing entry as nullopt.
    std::optional<NRVValue> retrieveValue(const std::string& key, NRVConfigServiceType serviceType,
                                          std::uint64_t) override {
        if (!connected) throw GlobalSettingsClientError::notConnected();
        auto it = values.find({serviceType, key});
        if (it == values.end()) return std::nullopt;
        return NRVValue(it->second);
    }
    // Every store fails with keyNotSet, so a write attempted by the driver would surface as an
    // error instead of passing silently.
    void storeValue(const NRVValue&, std::uint64_t, const std::string&, NRVConfigServiceType, bool) override {
        throw GlobalSettingsClientError::keyNotSet();
    }
    // The async read and write paths report notConnected at once, through their completion, on the
    // calling thread.
    void retrieveValueAsync(const std::string&, NRVConfigServiceType, std::uint64_t,
                            RetrieveCompletion completion) override {
        completion(std::nullopt, std::make_exception_ptr(GlobalSettingsClientError::notConnected()));
    }
    void storeValueAsync(const NRVValue&, std::uint64_t, const std::string&, NRVConfigServiceType, bool,
                         StoreCompletion completion) override {
        completion(std::make_exception_ptr(GlobalSettingsClientError::notConnected()));
    }
};

// Builds a driver with its default settings client: log in tmp/collection.log, staging in
// tmp/staging, output in tmp and archive name "archive".
std::unique_ptr<ZEP> makeDriver(const TempDir& tmp) {
    auto logger = std::make_shared<StatusLogger>(tmp / "collection.log");
    return std::make_unique<ZEP>(logger, tmp / "staging", tmp.path(), "archive");
}

}  // namespace

// The full catalogue differs from the home one only in copyFile rows: 6+26+1+25+1+1 = 60 against
// 6+22+1+25+1+1 = 56.
TEST(Operations, CataloguesHaveTheirRowsByKind) {
    const auto& full = Operations::allOperations();
    const auto& home = Operations::allOperationsHome();
    ASSERT_EQ(full.size(), 60u);
    ASSERT_EQ(home.size(), 56u);
    Counts f = count(full), h = count(home);
    EXPECT_EQ(f.copyDirectory, 6); EXPECT_EQ(f.copyFile, 26); EXPECT_EQ(f.writeWCKSnapshot, 1);
    EXPECT_EQ(f.execCmd, 25); EXPECT_EQ(f.subsystem, 1); EXPECT_EQ(f.process, 1);
    EXPECT_EQ(h.copyDirectory, 6); EXPECT_EQ(h.copyFile, 22); EXPECT_EQ(h.writeWCKSnapshot, 1);
    EXPECT_EQ(h.execCmd, 25); EXPECT_EQ(h.subsystem, 1); EXPECT_EQ(h.process, 1);
    // The snapshot row sits one place earlier in the home catalogue, so at least one dropped
    // copyFile row comes before it.
    EXPECT_TRUE(std::holds_alternative<Operations::writeWCKSnapshot>(full[7].row));
    EXPECT_TRUE(std::holds_alternative<Operations::writeWCKSnapshot>(home[6].row));

    // Returns the sources of the first copyFile row whose output folder is DiagnosticReports, or
    // an empty list when there is none.
    auto diagnosticReports = [](const std::vector<Operations>& rows) {
        for (const auto& op : rows)
            if (auto* f = std::get_if<Operations::copyFile>(&op.row); f && f->outputFolder == "DiagnosticReports")
                return f->sources;
        return std::vector<std::string>{};
    };
    // The home row carries two fewer patterns. Index 1 pins the order of the patterns within the
    // list.
    EXPECT_EQ(diagnosticReports(full).size(), 24u);
    EXPECT_EQ(diagnosticReports(home).size(), 22u);
    EXPECT_EQ(diagnosticReports(full)[1], "~/Library/Logs/DiagnosticReports/*UnmountHelper*");
}

TEST(ZEP, PlanTextOfTheSampleTree) {
    TempDir tmp;
    ScopedEnv root("NRV_SYSTEM_ROOT", kSampleRoot);
    // Cleared before building, so a flag forced by an earlier test cannot leak in; the driver then
    // detects the edition itself. It is cleared again once processing is done.
    NRVProductInfo::resetIsNerovaHomeTo(std::nullopt);
    auto zep = makeDriver(tmp);
    // Builds the copier and executor lists and the plan sets. collectionString only reports what
    // this call has built, so it must run first.
    zep->processOperationsFile();
    NRVProductInfo::resetIsNerovaHomeTo(std::nullopt);

    // Three headed blocks (files, commands, os logs). Entries are sorted without regard to case,
    // for example "configuration.plist" before "Custom Scan Logs" and "kernel.log" before
    // "KPJSubprocesses.log*". Wildcard parameters appear unexpanded here. All spacing, including
    // the leading space of the command header and the five-space os-log prefix, is pinned exactly.
    const std::string expected =
        "The following files will be collected if present:\n"
        "\n"
        ">    agent.config\n"
        ">    agent.private\n"
        ">    cac.pem\n"
        ">    com.nerova.ac.plist\n"
        ">    com.nerova.corc.plist\n"
        ">    com.nerova.core.plist\n"
        ">    com.nerova.dc.plist\n"
        ">    com.nerova.hbt.plist\n"
        ">    com.nerova.liveQuery.plist\n"
        ">    com.nerova.lockfern.plist\n"
        ">    com.nerova.mcs.plist\n"
        ">    com.nerova.mw.plist\n"
        ">    com.nerova.nsg.ztna.plist\n"
        ">    com.nerova.ntp.plist\n"
        ">    com.nerova.plw.plist\n"
        ">    com.nerova.qrb.plist\n"
        ">    com.nerova.rca.plist\n"
        ">    com.nerova.scans.plist\n"
        ">    com.nerova.sed.plist\n"
        ">    com.nerova.swc.plist\n"
        ">    com.nerova.vtqr.plist\n"
        ">    com.nerova.wbj.plist\n"
        ">    com.nerova.wbj4.plist\n"
        ">    configuration.plist\n"
        ">    Custom Scan Logs\n"
        ">    Diagnostic Reports\n"
        ">    hosts\n"
        ">    install.log\n"
        ">    kernel.log\n"
        ">    KPJSubprocesses.log*\n"
        ">    MDMOverrides.plist\n"
        ">    MRInit.conf\n"
        ">    Nerova Anti-Virus.log\n"
        ">    Nerova Diagnostics\n"
        ">    Nerova Wellcheck.log\n"
        ">    nerova_extension.pid\n"
        ">    nerova.config\n"
        ">    nerovaautoupdate.plist\n"
        ">    NerovaManagementAgent Logs\n"
        ">    NerovaMessageRouter Logs\n"
        ">    NerovaSecure.keychain\n"
        ">    NerovaUpdater.log\n"
        ">    osquery.conf\n"
        ">    osquery.flags\n"
        ">    plw.plist\n"
        ">    product-info.plist\n"
        ">    receiptConfiguration.plist\n"
        ">    router.config\n"
        ">    router.private\n"
        ">    secure.log\n"
        ">    System Scan Logs\n"
        ">    system.log*\n"
        ">    table_router.txt\n"
        ">    VevaroRavEzeriz.keychain\n"
        ">    WQR Activity Summary (CSV)\n"
        ">    XDR logs\n"
        ">    XDR Scheduled Query Pack\n"
        "\n"
        "\n"
        " The following command output will be collected (dependent on installed Nerova products):\n"
        "\n"
        ">    diskutil list\n"
        ">    dorvctl zep\n"
        ">    ifconfig\n"
        ">    ioreg -b\n"
        ">    kextstat\n"
        ">    ls -al /Library/Nerova Anti-Virus/IDE/\n"
        ">    ls -alR /Applications/Nerova/\n"
        ">    ls -alR /Library/Frameworks/*Nerova* /Library/Frameworks/*QRBI*\n"
        ">    ls -alR /Library/Nerova Anti-Virus/\n"
        ">    ls -alR /Library/Nerova Encryption/\n"
        ">    ls -alR /Library/Nerova Live Query/\n"
        ">    ls -alR /Library/NerovaCBR/\n"
        ">    lsof -i\n"
        ">    netstat -an\n"
        ">    pmset -g log\n"
        ">    ps aux\n"
        ">    rakel --version\n"
        ">    scutil --dns\n"
        ">    scutil --nc list\n"
        ">    scutil --nc show Nerova ZTNA\n"
        ">    scutil --nc status Nerova ZTNA\n"
        ">    sqlite3 /Library/Application Support/com.apple.TCC/TCC.db select client from access where auth_value and service = \"kTCCServiceSystemPolicyAllFiles\"\n"
        ">    system_profiler -xml -detailLevel full\n"
        ">    systemextensionsctl list\n"
        ">    top -l 1\n"
        "\n"
        "\n"
        "\n"
        "The following os logs will be collected:\n"
        "\n"
        ">     com.nerova.rivovovuvev\n"
        ">     sysextd\n"
        "\n";
    EXPECT_EQ(zep->collectionString(), expected);
}

TEST(ZEP, HomeEditionTakesTheHomeCatalogue) {
    TempDir tmp;
    // Names a root that does not exist, so no framework or extension path can match under it.
    ScopedEnv root("NRV_SYSTEM_ROOT", tmp / "no-product");
    // Forces home to build the first driver and full to build the second, then clears the flag for
    // later tests.
    NRVProductInfo::resetIsNerovaHomeTo(true);
    auto home = makeDriver(tmp);
    home->processOperationsFile();
    NRVProductInfo::resetIsNerovaHomeTo(false);
    auto full = makeDriver(tmp);
    full->processOperationsFile();
    NRVProductInfo::resetIsNerovaHomeTo(std::nullopt);

    // The fixed system_profiler row comes first, then the catalogue's own.
    EXPECT_EQ(home->commandExecutorObjects().front()->command(), "/usr/sbin/system_profiler");
    // Copier counts equal the catalogues' copyFile counts even with nothing under the root, so
    // each copyFile row yields one copier whether or not its files are present.
    EXPECT_EQ(home->fileCopierObjects().size(), 22u);
    EXPECT_EQ(full->fileCopierObjects().size(), 26u);
    // KPJSubprocesses.log* is one of the copyFile rows present only in the full catalogue.
    EXPECT_EQ(home->filesToCollect().count("KPJSubprocesses.log*"), 0u);
    EXPECT_EQ(full->filesToCollect().count("KPJSubprocesses.log*"), 1u);
    // Without frameworks or extensions to list, the wildcard rows are dropped.
    EXPECT_EQ(full->commandExecutorObjects().size(), 1u + 25u - 2u);
    EXPECT_EQ(full->commandsToExecute().count("ls -alR /Library/Extensions/*Nerova*"), 0u);
}

TEST(ZEP, WildcardParametersExpandUnderTheRoot) {
    TempDir tmp;
    // Root is the temp directory itself, so expansion happens against the two frameworks written
    // below.
    ScopedEnv root("NRV_SYSTEM_ROOT", tmp.path());
    // A file is written inside each framework folder so that the folder exists on disk.
    testsupport::writeText(tmp / "Library/Frameworks/NerovaA.framework/x", "");
    testsupport::writeText(tmp / "Library/Frameworks/NerovaB.framework/x", "");
    auto zep = makeDriver(tmp);
    // The first case drops the unmatched *QRBI* pattern and returns matches relative to the root,
    // not the full temp path. In the second, every wildcard matches nothing, so the whole list
    // comes back empty, flag included, which is how rows get dropped. A plain path passes through
    // even though it does not exist, and an empty list stays empty.
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"-alR", "/Library/Frameworks/*Nerova*", "/Library/Frameworks/*QRBI*"},
         {"-alR", "/Library/Frameworks/NerovaA.framework", "/Library/Frameworks/NerovaB.framework"}},
        {{"-alR", "/Library/Frameworks/*QRBI*"}, {}},
        {{"-al", "/Library/Nerova Anti-Virus/IDE/"}, {"-al", "/Library/Nerova Anti-Virus/IDE/"}},
        {{}, {}},
    };
    // PrintToString labels a failure with the input list.
    for (const auto& c : cases) EXPECT_EQ(zep->expandWildCardedParameters(c.in), c.out) << ::testing::PrintToString(c.in);
}

// usernames.txt: the endpoint identifier, then the account names that
// decipher to text; everything else is one "is nil" line in the diagnostics
// log and no line of the file.
TEST(ZEP, UsernamesLeaveOutWhatIsMissingOrDeciphersToNothing) {
    // Captures log records globally; it is removed at the end so later tests log normally.
    auto capture = std::make_shared<platform::log::CaptureSink>();
    platform::log::setSink(capture);
    struct Case {
        const char* situation;
        std::map<std::pair<NRVConfigServiceType, std::string>, std::string> values;
        bool connected;
        std::vector<std::string> names;
        std::vector<std::string> missing;
        std::optional<std::string> file;  // nullopt: no file written
    };
    // Stored cipher text for the deciphered-name cases; value() throws if encryption fails, which
    // aborts the test.
    const std::string alice = encryptString("alice").value();
    // In the first case, an empty stored text, an enciphered empty string and text that is not
    // Base64 all count as missing. Only the endpoint identifier and one name remain, with the
    // identifier first. In every case, missing keys are reported in a fixed key order, not in the
    // order they were stored.
    const Case cases[] = {
        {"names that decipher to nothing",
         {{{1, "NRVMcsEndpointUUID"}, "E-1"},
          {{2, "PrimaryServerUserName"}, ""},
          {{2, "PrimaryServerProxyUserName"}, encryptString("").value()},
          {{2, "SecondaryServerUserName"}, "not Base64 \xC3\xA9"},
          {{2, "SecondaryServerProxyUserName"}, encryptString("bob").value()}},
         true,
         {"E-1", "bob"},
         {"PrimaryServerUserName", "PrimaryServerProxyUserName", "SecondaryServerUserName"},
         "E-1\nbob"},
        {"only the endpoint identifier",
         {{{1, "NRVMcsEndpointUUID"}, "E-1"}},
         true,
         {"E-1"},
         {"PrimaryServerUserName", "PrimaryServerProxyUserName", "SecondaryServerUserName",
          "SecondaryServerProxyUserName"},
         "E-1"},
        {"a name under the wrong service type",
         {{{1, "PrimaryServerUserName"}, alice}, {{2, "SecondaryServerUserName"}, alice}},
         true,
         {"alice"},
         {"NRVMcsEndpointUUID", "PrimaryServerUserName", "PrimaryServerProxyUserName", "SecondaryServerProxyUserName"},
         "alice"},
        {"no service",
         {{{1, "NRVMcsEndpointUUID"}, "E-1"}},
         false,
         {},
         {"NRVMcsEndpointUUID", "PrimaryServerUserName", "PrimaryServerProxyUserName", "SecondaryServerUserName",
          "SecondaryServerProxyUserName"},
         std::nullopt},
    };
    // Each case gets a fresh temp tree, settings and driver, so files and log lines from one case
    // cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        TempDir tmp;
        // The keychain folder must exist beforehand; generateUsernamesTxt writes into it.
        std::filesystem::create_directories(tmp / "staging/config/keychain");
        auto settings = std::make_shared<FakeSettings>();
        settings->values = c.values;
        settings->connected = c.connected;
        auto logger = std::make_shared<StatusLogger>(tmp / "collection.log");
        ZEP zep(logger, tmp / "staging", tmp.path(), "archive", settings);
        // Cleared after construction, so only records produced by collectUsernames are compared.
        capture->clear();

        const std::vector<std::string> names = zep.collectUsernames();
        EXPECT_EQ(names, c.names);
        std::vector<std::string> diagnostics;
        // Only "diagnostics" records count, compared in the order they were logged.
        for (const auto& record : capture->records())
            if (record.category == "diagnostics") diagnostics.push_back(record.message);
        std::vector<std::string> expected;
        // One line per missing key in the form "zep : <key> is nil"; a disconnected service yields
        // one line for each of the five keys.
        for (const std::string& key : c.missing) expected.push_back("zep : " + key + " is nil");
        EXPECT_EQ(diagnostics, expected);

        // Writes the names joined by "\n" with no trailing newline, as the expected "E-1\nbob"
        // shows.
        zep.generateUsernamesTxt(names);
        const std::string file = tmp / "staging/config/keychain/usernames.txt";
        if (c.file) {
            EXPECT_EQ(testsupport::readText(file), *c.file);
            // The last progress line reports the outcome. With an empty names list, no file is
            // written and a warning is logged instead.
            EXPECT_EQ(testsupport::lines(logger->progressStatus()).back(), "Success: Generated usernames.txt");
        } else {
            EXPECT_FALSE(testsupport::exists(file));
            EXPECT_EQ(testsupport::lines(logger->progressStatus()).back(), "Warning: No usernames stored in the Keychain");
        }
    }
    platform::log::setSink(nullptr);
}

// QRB-type.txt names the first edition folder that exists; a plain file of
// an edition's name is no edition, nor is a folder another user could have
// made (a system root a user made, named by a variable a sudo kept) or may
// change; without any the file stays empty.
TEST(ZEP, EditionFileNamesTheFirstEditionFolder) {
    struct Case {
        const char* situation;
        std::vector<std::string> folders, files;
        std::string text;
        // A nonzero value chowns the root folder to that uid, 65534 in the case that uses it.
        uid_t rootOwner = 0;
        // Mode applied to each edition folder; 0777 makes it writable by anyone, which must keep
        // it from counting as an edition.
        mode_t editionMode = 0755;
    } cases[] = {
        {"no product installed", {}, {}, ""},
        {"one edition", {"Server"}, {}, "Server"},
        {"two editions: the earlier in the list", {"Home", "Endpoint"}, {}, "Endpoint"},
        {"a file of an edition's name", {"Home"}, {"Enterprise"}, "Home"},
        {"only files", {}, {"Enterprise", "Cloud"}, ""},
        {"an edition in a system root a user made", {"Server"}, {}, "", 65534},
        {"an edition folder anyone may change", {"Server"}, {}, "", 0, 0777},
    };
    // "two editions" expects Endpoint although Home is created first, so the driver checks its own
    // fixed order of edition names, not the order in the tree.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.situation);
        // Handing a folder to another uid needs root, so these cases are skipped for other users.
        if (c.rootOwner != 0 && ::geteuid() != 0) continue;  // another user's tree needs root
        TempDir tmp;
        ScopedEnv root("NRV_SYSTEM_ROOT", tmp / "root");
        const std::string parent = tmp / "root/Library/Application Support/Nerova";
        for (const auto& name : c.folders) {
            std::filesystem::create_directories(parent + "/" + name);
            // chmod sets the exact mode regardless of umask, so 0755 and 0777 are what the driver
            // sees.
            ASSERT_EQ(::chmod((parent + "/" + name).c_str(), c.editionMode), 0);
        }
        for (const auto& name : c.files) testsupport::writeText(parent + "/" + name, "");
        // Ensures the root exists even when no edition folder was created, since the chown below
        // needs it.
        std::filesystem::create_directories(tmp / "root");
        if (c.rootOwner != 0) {
            ASSERT_EQ(::chown((tmp / "root").c_str(), c.rootOwner, c.rootOwner), 0);
        }
        std::filesystem::create_directories(tmp / "staging");
        auto logger = std::make_shared<StatusLogger>(tmp / "collection.log");
        ZEP zep(logger, tmp / "staging", tmp.path(), "archive", std::make_shared<FakeSettings>());
        zep.generateQRBTypeText();
        const std::string file = tmp / "staging/QRB-type.txt";
        // The file is always written, empty when nothing qualifies, but a progress line is logged
        // only when text was found.
        ASSERT_TRUE(testsupport::exists(file));
        EXPECT_EQ(testsupport::readText(file), c.text);
        EXPECT_EQ(testsupport::lines(logger->progressStatus()),
                  c.text.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"Success: Generated QRB-type.txt"});
    }
}
