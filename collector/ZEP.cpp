/*
 * Drives a diagnostic collection: it builds the collection's operations from the catalogue, lists
 * what they will gather, runs them in order on one serial queue, and packs the staging folder into
 * an archive. processOperationsFile turns each catalogue row into a copier, writer, command or log
 * entry and builds the list text that prepareAsync hands back. runAsync then queues the staging
 * setup, the log header, every copier and command, the unified-log and summary steps, the
 * post-collection files and finally the archive. Steps added through addStep are skipped once
 * stopCollection has requested a stop.
 */
#include "collector/ZEP.h"

#include <algorithm>
#include <atomic>

#include "collector/CommandExecutor.h"
#include "collector/DirectoryCopier.h"
#include "collector/FileArchiver.h"
#include "collector/FileCopier.h"
#include "collector/NRVOSLogExtractor.h"
#include "collector/NRVWQRSummaryCollector.h"
#include "collector/NerovaDiagnosticsWrapper.h"
#include "collector/RecoveryUtility.h"
#include "collector/StatusLogger.h"
#include "collector/wellcheck/WCKSnapshotWriter.h"
#include "foundation/NRVProductInfo.h"
#include "foundation/NRVDispatchExtensions.h"
#include "foundation/NSDateExtensions.h"
#include "ipc/notify/NRVDistributedNotification.h"
#include "ipc/xpc/NRVNerovaXPCBroker.h"
#include "ipc/xpc/NRVXPCClientHelper.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/FileManager.h"
#include "platform/fs/FolderHandle.h"
#include "platform/fs/TrustedItem.h"
#include "platform/process/ChildProcesses.h"
#include "platform/signal/TerminationSignals.h"
#include "platform/system/SystemEnvironment.h"
#include "platform/text/Collation.h"
#include "platform/xpc/XPCPeer.h"
#include "settings-client/GlobalSettingsClient.h"
#include "settings-client/SPACipher.h"

namespace fs = platform::fs;

namespace {

// Each edition name is joined to this and resolved under the system root by generateQRBTypeText.
constexpr const char* kEditionFoldersParent = "/Library/Application Support/Nerova";

// Sent with settings writes that ask for notification. The programs have no
// bundle identifier here.
constexpr const char* kSettingsSender = "ZEP";

// The settings domains the post-collection files read.
constexpr NRVConfigServiceType kManagementServiceType = 1;
constexpr NRVConfigServiceType kUpdateServiceType = 2;
constexpr const char* kEndpointUUIDKey = "NRVMcsEndpointUUID";

// Atomic because a unit test may set it from its own thread while a queued step reads it; held in
// milliseconds and starting from kSettingsConnectLimit.
std::atomic<std::int64_t> gSettingsConnectLimitMs{
    std::chrono::duration_cast<std::chrono::milliseconds>(ZEP::kSettingsConnectLimit).count()};

namespace ZEPGlobals {

// Built once on first use; this order is the order of the lines in usernames.txt after the
// endpoint UUID.
const std::vector<std::string>& updateKeys() {
    static const std::vector<std::string> keys = {"PrimaryServerUserName", "PrimaryServerProxyUserName",
                                                  "SecondaryServerUserName", "SecondaryServerProxyUserName"};
    return keys;
}

}  // namespace ZEPGlobals

// A String setting, or nullopt when it is not set or cannot be read.
std::optional<std::string> readSetting(GlobalSettingsClientProtocol& client, const std::string& key,
                                       NRVConfigServiceType serviceType) {
    // Any std::exception from the client counts as unset, so a failed read never ends the step.
    try {
        return client.retrieve<std::string>(key, serviceType);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Joins one lambda per alternative into a single visitor for std::visit; the deduction guide lets
// Overloaded{...} be written without template arguments.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

ZEP::ZEP(std::shared_ptr<StatusLogger> statusLogger, std::string stagingLocation, std::string finalLocation,
         std::string archiveName, std::shared_ptr<GlobalSettingsClientProtocol> configDClient)
    : opQueue_(std::make_unique<platform::OperationQueue>("com.nerova.zep.opqueue")),
      statusLogger_(std::move(statusLogger)),
      stagingLocation_(std::move(stagingLocation)),
      finalLocation_(std::move(finalLocation)),
      archiveName_(std::move(archiveName)),
      configDClient_(std::move(configDClient)),
      configDConnecting_(platform::dispatch::DispatchGroup::create()),
      stop_(platform::dispatch::WaitInterruption::create()) {
    // When no client is given, one is made here with kSettingsSender as the sender.
    if (!configDClient_)
        configDClient_ = GlobalSettingsClient::create(std::make_shared<NRVXPCClientHelper>(),
                                                      NRVDistributedNotification::create(), kSettingsSender);
    // A group rather than a future: a stop must be able to end the wait.
    dispatch_group_safe_enter(configDConnecting_);
    // The callback leaves the group whatever its result, so the wait in collectUsernames ends on
    // success and failure alike; it captures a copy of the group handle rather than this.
    configDClient_->connect([connecting = configDConnecting_](bool) { dispatch_group_safe_leave(connecting); });
    // One operation at a time: the steps rely on running in the order they are added, and the
    // logger is not thread-safe.
    opQueue_->setMaxConcurrentOperationCount(1);
}

// nullopt restores kSettingsConnectLimit.
void ZEP::setSettingsConnectLimitForUnitTest(std::optional<std::chrono::milliseconds> limit) {
    gSettingsConnectLimitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit.value_or(kSettingsConnectLimit)).count();
}

void ZEP::addStep(std::function<void()> step) {
    // The scope lets a stop interrupt waits inside the step, and a step still queued when the stop
    // comes is skipped. Operations added straight to the queue are not wrapped this way.
    opQueue_->addOperationWithBlock([stop = stop_, step = std::move(step)] {
        platform::dispatch::WaitInterruption::Scope scope(stop);
        if (!stop->isRequested()) step();
    });
}

ZEP::~ZEP() {
    // Queued steps capture this, so the queue is drained before the members go.
    opQueue_->waitUntilAllOperationsAreFinished();
    platform::signal::forget(stagingTerminationToken_);
}

const std::vector<std::string>& ZEP::editionFolderNames() {
    static const std::vector<std::string> names = {"Enterprise", "Endpoint", "Server", "Cloud", "Home"};
    return names;
}

void ZEP::processOperationsFile() {
    // The system_profiler command comes first, then the edition's catalogue in its own order.
    initializeOperation({Operations::execCmd{"system", "/usr/sbin/system_profiler", {"-xml", "-detailLevel", "full"},
                                             "sysinfo.spx"}});
    const auto& catalogue = NRVProductInfo::isNerovaHome() ? Operations::allOperationsHome() : Operations::allOperations();
    for (const Operations& operation : catalogue) initializeOperation(operation);
    // Names the activity summary that addAsyncCollectOperations always collects.
    filesToCollect_.insert("WQR Activity Summary (CSV)");
    createCollectionString();
}

void ZEP::initializeOperation(const Operations& operation) {
    std::visit(
        Overloaded{
            [&](const Operations::copyDirectory& row) {
                auto copier = std::make_shared<DirectoryCopier>(row.outputFolder, row.collectionName, row.sources,
                                                                statusLogger_, stagingLocation_);
                // All copiers share copyBudget_; filesToCollect_ is a set, so a name listed twice
                // is shown once.
                copier->setCopyBudget(copyBudget_);
                dirCopierObjects_.push_back(copier);
                filesToCollect_.insert(row.collectionName);
            },
            [&](const Operations::copyFile& row) {
                auto copier = std::make_shared<FileCopier>(row.outputFolder, row.sources, statusLogger_, stagingLocation_);
                copier->setCopyBudget(copyBudget_);
                fileCopierObjects_.push_back(copier);
                const std::string folder = fs::lastPathComponent(copier->outputFolder());
                // Two output folders are listed under a single friendly name; any other folder
                // lists the last path part of each source, pattern and all.
                if (folder == "DiagnosticReports") {
                    filesToCollect_.insert("Diagnostic Reports");
                } else if (folder == "NerovaDiagnostics") {
                    filesToCollect_.insert("Nerova Diagnostics");
                } else {
                    for (const std::string& source : row.sources) filesToCollect_.insert(fs::lastPathComponent(source));
                }
            },
            [&](const Operations::writeWCKSnapshot& row) {
                wckSnapshotWriterObjects_.push_back(
                    std::make_shared<WCKSnapshotWriter>(row.outputFolder, statusLogger_, stagingLocation_));
                filesToCollect_.insert("Nerova Wellcheck.log");
            },
            [&](const Operations::execCmd& row) {
                std::vector<std::string> parameters = expandWildCardedParameters(row.parameters);
                // A command whose patterns matched nothing is neither made nor listed; a command
                // with no parameters at all is kept.
                if (parameters.empty() && !row.parameters.empty()) return;
                commandExecutorObjects_.push_back(std::make_shared<CommandExecutor>(
                    row.command, row.outputFolder, std::move(parameters), row.outputFile, statusLogger_,
                    stagingLocation_));
                std::string entry = fs::lastPathComponent(row.command);
                // The list shows the parameters as written, with their patterns unexpanded.
                for (const std::string& parameter : row.parameters) entry += " " + parameter;
                commandsToExecute_.insert(entry);
            },
            [&](const Operations::extractOSLogWithSubSystemPredicate& row) {
                // Log predicates are only gathered here; their extractors are made when their
                // steps run.
                osLogSubsystemObjects_.push_back(row.subsystem);
            },
            [&](const Operations::extractOSLogWithProcessPredicate& row) {
                osLogProcessObjects_.push_back(row.process);
            },
        },
        operation.row);
}

std::vector<std::string> ZEP::expandWildCardedParameters(const std::vector<std::string>& parameters) const {
    const auto withPattern = std::count_if(parameters.begin(), parameters.end(),
                                           [](const std::string& p) { return p.find('*') != std::string::npos; });
    // Without a pattern the parameters pass through unchanged, flags included.
    if (withPattern == 0) return parameters;
    // Patterns name the product's files: expand them under the system root
    // and keep the product's own form of every match.
    std::vector<std::string> results;
    // Each parameter, plain or not, goes through retrieveMatchingPaths under the system root, and
    // each result is put back into the product's form.
    for (const std::string& parameter : parameters) {
        for (const std::string& match : retrieveMatchingPaths(platform::resolveSystemPath(parameter)))
            results.push_back(platform::unresolveSystemPath(match));
    }
    const auto withoutPattern = static_cast<std::size_t>(parameters.size()) - static_cast<std::size_t>(withPattern);
    if (results.size() == withoutPattern) return {};
    return results;
}

std::vector<std::string> ZEP::sortAlphabetically(const std::set<std::string>& strings) {
    std::vector<std::string> sorted(strings.begin(), strings.end());
    // Stable, so strings the collation holds equal keep the set's byte order and the listing is
    // the same on every run.
    std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
        return platform::text::localizedStandardCompare(a, b) < 0;
    });
    return sorted;
}

void ZEP::createCollectionString() {
    std::string fileLines, commandLines, logLines;
    for (const std::string& name : sortAlphabetically(filesToCollect_)) fileLines += ">    " + name + "\n";
    for (const std::string& entry : sortAlphabetically(commandsToExecute_)) commandLines += ">    " + entry + "\n";
    // Log entries keep catalogue order; only files and commands are sorted.
    for (const auto& subsystem : osLogSubsystemObjects_) logLines += ">     " + subsystem.rawValue + "\n";
    for (const auto& process : osLogProcessObjects_) logLines += ">     " + process.rawValue + "\n";
    collectionString_ = "The following files will be collected if present:\n\n" + fileLines +
                        "\n\n The following command output will be collected (dependent on installed Nerova products):\n\n" +
                        commandLines + "\n\n\nThe following os logs will be collected:\n\n" + logLines + "\n";
}

void ZEP::prepareAsync(PrepareCompletion completionHandler) {
    opQueue_->addOperationWithBlock([this, completionHandler = std::move(completionHandler)] {
        // Runs on the queue after anything queued before it, so the text is read on the queue's
        // thread.
        completionHandler(collectionString_);
    });
}

void ZEP::runAsync(RunCompletion completionHandler) {
    // The staging folder collects keychains and keys: an interrupted run
    // must not leave it behind.
    platform::signal::forget(stagingTerminationToken_);
    // The earlier registration, if any, was dropped just before this, so only one removal is
    // pending at a time.
    stagingTerminationToken_ = platform::signal::removeOnTermination(stagingLocation_);
    addStep([this] {
        // A folder left by an earlier run is removed before the private one is made, so nothing
        // stale is archived.
        clearStagingArea();
        makePrivateStagingFolder();
    });
    addAsyncCollectOperations(fileCopierObjects_, wckSnapshotWriterObjects_, dirCopierObjects_, commandExecutorObjects_);
    addStep([this, completionHandler = std::move(completionHandler)] {
        // The archive step runs even when collection steps failed; only a stop skips it. The
        // archiveName_ passed on may have gained a suffix in createArchive.
        const bool success = createArchive();
        clearStagingArea();
        // The staging folder is gone by now, so its removal on termination is withdrawn.
        platform::signal::forget(stagingTerminationToken_);
        completionHandler(archiveName_, finalLocation_, success);
    });
}

void ZEP::addAsyncCollectOperations(const std::vector<std::shared_ptr<FileCopier>>& fileObjects,
                                    const std::vector<std::shared_ptr<WCKSnapshotWriter>>& wckSnapshotWriters,
                                    const std::vector<std::shared_ptr<DirectoryCopier>>& dirObjects,
                                    const std::vector<std::shared_ptr<CommandExecutor>>& commandObjects) {
    // The log header is the first collection step, so every later line follows it.
    addStep([this] { statusLogger_->writeCollectionLog(statusLogger_->collectionLogURL()); });
    // Copiers, writers and commands are queued group by group in this order, each group in
    // catalogue order.
    for (const auto& operation : fileObjects) opQueue_->addOperation(operation);
    for (const auto& operation : wckSnapshotWriters) opQueue_->addOperation(operation);
    for (const auto& operation : dirObjects) opQueue_->addOperation(operation);
    for (const auto& operation : commandObjects) opQueue_->addOperation(operation);
    // The extractors are made when their steps start, not now: an extractor
    // fixes its days when it is made, and a run may reach these steps after
    // midnight. The product subsystem always, whatever the catalogue lists;
    // then each catalogued process from 10 days back; then the data
    // recorder's summary.
    addStep([this] { NRVOSLogExtractor().extractLogsForNerovaSubSystem(stagingLocation_, statusLogger_); });
    addStep([this] {
        const NRVDate from = NSDateExtensions::dateByAddingDays(NSDateExtensions::now(), -10);
        NRVOSLogExtractor extractor;
        for (const LoggingProcess& process : osLogProcessObjects_) {
            // A stop ends the loop at the next process.
            if (stop_->isRequested()) return;
            extractor.extractLogsForProcessPredicate(process.rawValue, from, stagingLocation_, statusLogger_);
        }
    });
    addStep([this] { NRVWQRSummaryCollector().collectSummaryIntoStagingLocation(stagingLocation_, statusLogger_); });
    // Ordered so the collection log is copied last, after every line of the collection steps is in
    // it; only the archive step's lines come later.
    addStep([this] {
        checkArchiveIntegrity();
        if (stop_->isRequested()) return;
        generateQRBTypeText();
        std::vector<std::string> names = collectUsernames();
        if (stop_->isRequested()) return;
        generateUsernamesTxt(names);
        collectCollectionLog(statusLogger_->collectionLogURL());
    });
}

void ZEP::clearStagingArea() {
    // A missing staging folder is no error, and a failed removal is only logged.
    if (!fs::itemExists(stagingLocation_)) return;
    platform::Error error;
    if (!fs::removeItem(stagingLocation_, &error))
        statusLogger_->updateStatus("Unable to clear staging area... -> " + error.description + "\n");
}

void ZEP::makePrivateStagingFolder() {
    // Mode 0700 whatever the temporary folder's mode: what is staged (the
    // unified-log extracts, command outputs, keys) is root's to read, even
    // where the temporary folder is one others may look into.
    const std::string staging = fs::standardizePath(fs::absolutePath(stagingLocation_));
    platform::Error error;
    auto parent = fs::FolderHandle::open(fs::deletingLastPathComponent(staging), fs::ownLinksOnly(), &error);
    // A failure is only logged; the run goes on, and the later steps meet the missing folder
    // themselves.
    if (!parent || !parent->makePrivateFolder(fs::lastPathComponent(staging), false, &error))
        statusLogger_->updateStatus("Unable to create staging area... -> " + error.description + "\n");
}

bool ZEP::createArchive() {
    FileArchiver archiver(statusLogger_, stagingLocation_, finalLocation_, archiveName_, kZipLaunchPath);
    const bool archived = archiver.archiveFile();
    // The completion names the archive as it lies in the final location.
    if (archived) archiveName_ = archiver.placedArchiveName();
    // archiveFile clears its reason when it starts, so a success leaves this empty.
    archiveFailureReason_ = archiver.failureReason();
    return archived;
}

void ZEP::checkArchiveIntegrity() {
    statusLogger_->updateStatus("Checking Archives for their integrity...");
    const std::string folder = fs::appendingPathComponent(stagingLocation_, "NerovaDiagnostics");
    // Without the folder the check ends with a failure line; otherwise every listed path whose
    // extension is exactly "gz" is checked and recovered if needed.
    auto paths = fs::enumerateRelativePaths(folder);
    if (!paths) {
        statusLogger_->indicateFailure("No NerovaDiagnostics collected...");
        return;
    }
    for (const std::string& relative : *paths) {
        const std::string path = fs::appendingPathComponent(folder, relative);
        if (fs::pathExtension(path) == "gz") RecoveryUtility(statusLogger_).recoverArchiveIfRequired(path);
    }
}

void ZEP::generateQRBTypeText() {
    const std::string file = fs::appendingPathComponent(stagingLocation_, "QRB-type.txt");
    // The file is created before any edition is found, so it stays empty when none is installed.
    if (!fs::createFile(file)) {
        statusLogger_->indicateFailure("Unable to create file at " + file);
        return;
    }
    // Editions are tried in editionFolderNames order and the first trusted one is written; a
    // failed write moves on to the next edition.
    for (const std::string& name : editionFolderNames()) {
        const std::string folder = platform::resolveSystemPath(fs::appendingPathComponent(kEditionFoldersParent, name));
        // An edition is installed as a folder; a plain file of its name is not
        // one, nor is a folder another user could have made or changed (a
        // system root named by a variable a sudo kept can be a user's tree).
        if (!fs::isTrustedItem(folder, fs::TrustedItemKind::Folder)) continue;
        platform::Error error;
        if (fs::writeFileAtomically(file, name, &error)) {
            statusLogger_->indicateSuccess("Generated QRB-type.txt");
            return;
        }
        statusLogger_->indicateFailure("Unable to generate QRB-type.txt -> " + error.description);
    }
}

// The staging location is passed as the output folder name with an empty staging location, so the
// output folder comes from the staging location alone; Real keeps any "*" in the log path literal.
void ZEP::collectCollectionLog(const std::string& collectionLogURL) {
    // Bounded by a budget of its own: a run that spent its total on other
    // users' files still ships its log.
    FileCopier(stagingLocation_, {collectionLogURL}, statusLogger_, "", FileCopier::SourcePaths::Real).performCopy();
}

std::vector<std::string> ZEP::collectUsernames() {
    // The connection is made over the broker; give one that is under way a
    // moment, but none at all when nothing could answer. A stop of the
    // collection ends the wait and the reads.
    if (platform::xpc::serviceSocketExists(NRVNerovaXPCBroker::kBrokerServiceName)) {
        // Milliseconds are turned into nanoseconds, so a limit of 500 ms waits at most 500,000,000
        // ns.
        const std::int64_t limit = gSettingsConnectLimitMs.load() * platform::dispatch::NSEC_PER_MSEC;
        dispatch_group_safe_wait(configDConnecting_,
                                 platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW, limit));
    }
    std::vector<std::string> names;
    // A stop during the wait yields no names, and the caller's own stop check then skips
    // generateUsernamesTxt.
    if (stop_->isRequested()) return names;
    // The endpoint UUID is read from the management domain as it is, without deciphering; an unset
    // one is only noted in diagnostics.
    if (auto uuid = readSetting(*configDClient_, kEndpointUUIDKey, kManagementServiceType))
        names.push_back(*uuid);
    else
        NerovaDiagnostics("zep", "%@ is nil", kEndpointUUIDKey);
    // Each update key is read from the update domain and deciphered before it is used.
    for (const std::string& key : ZEPGlobals::updateKeys()) {
        if (stop_->isRequested()) break;
        // The empty text is the cipher's failure; an enciphered empty name
        // is no name either, and would only make a blank line.
        const std::string name = decryptString(readSetting(*configDClient_, key, kUpdateServiceType));
        if (!name.empty()) names.push_back(name);
        else NerovaDiagnostics("zep", "%@ is nil", key);
    }
    return names;
}

void ZEP::generateUsernamesTxt(const std::vector<std::string>& names) {
    std::string text;
    // Names are joined by newlines with none at the end, so {"a","b"} gives "a\nb".
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? "\n" : "") + names[i];
    // The text stays empty when no name was read, or when the only name is an empty UUID.
    if (text.empty()) {
        statusLogger_->indicateWarning("No usernames stored in the Keychain");
        return;
    }
    const std::string file = fs::appendingPathComponent(stagingLocation_, "config/keychain/usernames.txt");
    if (!fs::createFile(file)) {
        statusLogger_->indicateFailure("Unable to create file at " + file);
        return;
    }
    platform::Error error;
    if (fs::writeFileAtomically(file, text, &error)) statusLogger_->indicateSuccess("Generated usernames.txt");
    else statusLogger_->indicateFailure("Unable to generate usernames.txt -> " + error.description);
}

void ZEP::stopCollection() {
    namespace dispatch = platform::dispatch;
    // Requested first, so steps that start or check from now on skip their work.
    stop_->request();
    opQueue_->cancelAllOperations();
    auto idle = dispatch::DispatchGroup::create();
    idle->enter();
    // Queued after the cancel so that it is not cancelled itself; with one operation at a time, it
    // runs only once the running step has ended. Calling this from a step would therefore never
    // return.
    opQueue_->addOperationWithBlock([idle] { idle->leave(); });
    // The running step may start its program just after a round of endings,
    // so rounds repeat until the queue is idle; a program that ignores the
    // request to end is killed after two seconds.
    constexpr int kRoundsBeforeKill = 20;
    // Each round ends the child process groups and waits 100 ms for the queue; 20 rounds of
    // Terminate make up the two seconds, and every round after that uses Kill.
    for (int round = 0;; ++round) {
        platform::endChildProcessGroups(round < kRoundsBeforeKill ? platform::ChildEnding::Terminate
                                                                   : platform::ChildEnding::Kill);
        // A wait result of 0 means the marker ran and the queue is idle.
        if (idle->wait(dispatch::dispatchTime(dispatch::DISPATCH_TIME_NOW, 100 * dispatch::NSEC_PER_MSEC)) == 0) return;
    }
}
