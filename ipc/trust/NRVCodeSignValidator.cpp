/*
 * Decides whether a connecting process or a file is signed by the maker, Apple or another
 * developer, using requirements compiled from fixed text or, for the maker, from the current trust
 * policy. A process's audit token leads to its running code, which must be in an allowed place or
 * be the installer, pass a dynamic check against the production requirement and, unless its
 * identifier is on the nibless list, have the file now at its path pass a static check. A separate
 * check demands hardened runtime, an unmodified process and no listed entitlement set.
 * codeSignInfoForPath classifies a file's signature, validates it and records the outcome with
 * file identity and SHA-1.
 */
#include "ipc/trust/NRVCodeSignValidator.h"

#include <chrono>
#include <map>

#include "foundation/NSDictionaryExtensions.h"
#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVXPCConnectionAuditToken.h"
#include "platform/codesign/TrustPolicy.h"
#include "platform/fs/FileManager.h"
#include "platform/process/CodeIntegrity.h"
#include "platform/process/ProcessInfo.h"
#include "platform/thread/Mutex.h"
#include "platform/value/HexString.h"
#include "platform/memory/NoDestructor.h"

namespace cs = platform::codesign;

namespace {

const NRVLogHandle& log() { return NerovaLogger::signing(); }

// Wraps s in double quotes for use inside requirement text, putting a backslash before each quote
// and backslash: the input a"b becomes "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

cs::Requirement compile(const std::string& text) {
    platform::Error error;
    auto r = cs::Requirement::parse(text, &error);
    // The texts are ours; a failure here is a programming error that must
    // not turn into "accept everything".
    if (!r) {
        log().fault("Failed to compile code requirement '" + text + "': " + error.description);
        return *cs::Requirement::parse("identifier \"\" and anchor apple and anchor apple generic");
    }
    return *r;
}

// The maker's requirements depend on the trust policy (its team and
// organisation), which tests may switch; each policy gets its own set.
struct MakerRequirements {
    cs::Requirement production;
    cs::Requirement developer;
};

const MakerRequirements& makerRequirements() {
    static platform::Mutex mutex;
    // Entries are keyed by the policy's address and never erased, so the reference returned stays
    // valid after the lock is released; each set sits behind its own unique_ptr at one fixed
    // address.
    static platform::NoDestructor<std::map<const cs::TrustPolicy*, std::unique_ptr<MakerRequirements>>> made;
    const cs::TrustPolicy& policy = cs::TrustPolicy::current();
    platform::MutexLock lock(mutex);
    // A policy seen for the first time gets an empty slot here, filled below while the lock is
    // still held, so each policy's set is compiled once.
    auto& slot = (*made)[&policy];
    if (!slot) {
        // The two requirements differ in which field must exist on certificate 1; both pin the
        // leaf's organisation and team unit to the policy's values.
        slot = std::make_unique<MakerRequirements>(MakerRequirements{
            compile("certificate leaf[subject.O] = " + quoted(policy.organization) +
                    " and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists"
                    " and certificate leaf[subject.OU] = " + quoted(policy.teamIdentifier)),
            compile("anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.1] exists"
                    " and certificate leaf[subject.OU] = " + quoted(policy.teamIdentifier) +
                    " and certificate leaf[subject.O] = " + quoted(policy.organization)),
        });
    }
    return *slot;
}

std::string statusText(std::int64_t status) { return std::to_string(status); }

// The running code behind a token, refusing tokens that cannot be trusted.
std::optional<cs::StaticCode> codeForAuditToken(const platform::AuditToken& token, platform::Error* error) {
    // Refused with kCodeSignNoSuchCode as its status, which is the value callers put in their log
    // lines.
    if (!token.isTrustworthyShape()) {
        *error = platform::Error{.operation = {}, .code = 0, .description = "the audit token names no usable process", .status = cs::kCodeSignNoSuchCode};
        return std::nullopt;
    }
    // The users the process ran as when it connected pay for its check as
    // well as those it runs as now.
    return cs::StaticCode::createWithProcess(token.pid(), token.startTime(), error, {token.euid(), token.ruid()});
}

bool isZeroToken(const platform::AuditToken& token) { return token == platform::AuditToken{}; }

// The callback records the outcome and, through storeRawSignInfo, sets signType from the
// signature's own classification; only a valid check replaces that with signTypeWhenValid, so a
// failed check keeps the classified type.
void applyCheck(const cs::StaticCode& code, const cs::Requirement& requirement, bool deep, NRVFileSigningInfo& info,
                std::int64_t signTypeWhenValid) {
    NRVCodeSignValidator::runStaticCodeCheck(code, requirement, deep, true,
                                             [&](bool valid, std::int64_t status, const std::optional<std::string>& error) {
                                                 info.isValid = valid;
                                                 info.lastStatusCode = status;
                                                 info.lastError = error;
                                                 NRVCodeSignValidator::storeRawSignInfo(code, info);
                                             });
    if (info.isValid) info.signType = signTypeWhenValid;
}

// Joins messages with a bar: an existing "A" and a new "B" give "A|B"; an absent or empty
// lastError is simply replaced.
void appendError(NRVFileSigningInfo& info, const std::string& text) {
    if (info.lastError && !info.lastError->empty()) {
        info.lastError = *info.lastError + "|" + text;
    } else {
        info.lastError = text;
    }
}

}  // namespace

// Compiled once on first use and never destroyed.
const cs::Requirement& NRVCodeSignValidator::kSecRequirementAppleSignRef() {
    static const platform::NoDestructor<cs::Requirement> r(compile("anchor apple"));
    return *r;
}

const cs::Requirement& NRVCodeSignValidator::kSecRequirementAppleDevIDSignRef() {
    static const platform::NoDestructor<cs::Requirement> r(compile("anchor apple generic"));
    return *r;
}

// Fetched on each call, so the reference belongs to whichever policy is current at that moment.
const cs::Requirement& NRVCodeSignValidator::kSecRequirementNerovaProdSignRef() { return makerRequirements().production; }

const cs::Requirement& NRVCodeSignValidator::kSecRequirementNerovaDeveloperRef() { return makerRequirements().developer; }

// Each name is looked up in a connecting process's entitlements; any one set to boolean true
// refuses the process.
const std::vector<std::string>& NRVCodeSignValidator::kProblematicEntitlements() {
    static const platform::NoDestructor<std::vector<std::string>> list(std::vector<std::string>{
        "com.apple.security.get-task-allow",
        "com.apple.security.cs.disable-library-validation",
        "com.apple.security.cs.allow-dyld-environment-variables",
    });
    return *list;
}

const std::vector<std::string>& NRVCodeSignValidator::kNerovaEndpointNiblessIdents() {
    static const platform::NoDestructor<std::vector<std::string>> list(std::vector<std::string>{
        "com.nerova.rivovovuvev.eventmonitor",
        "com.nerova.rivovovuvev.detection-extension",
        "com.nerova.rivovovuvev.ransomware-protection",
        "com.nerova.rivovovuvev.scan-extension",
    });
    return *list;
}

// Read from the current policy on each call rather than cached here.
const std::vector<std::string>& NRVCodeSignValidator::kNerovaEndpointPathsWhiteList() {
    return cs::TrustPolicy::current().allowedPathPrefixes;
}

// Data that does not decode to an audit token fails the check.
bool NRVCodeSignValidator::isNerovaSignTypeForAuditTokenData(const NRVData& auditToken) {
    auto token = NRVXPCConnectionAuditToken::auditTokenFromData(auditToken);
    if (!token) {
        log().error("Failed codesign validation: No audit token");
        return false;
    }
    return isNerovaSignTypeForAuditToken(*token);
}

bool NRVCodeSignValidator::isNerovaSignTypeForAuditToken(const platform::AuditToken& auditToken) {
    // A token equal to a default-constructed one is treated as absent and refused before any
    // process lookup.
    if (isZeroToken(auditToken)) {
        log().error("Failed codesign validation: No audit token");
        return false;
    }
    std::int64_t signType = NRVSignTypeNotAvailable;
    platform::Error error;
    auto code = codeForAuditToken(auditToken, &error);
    if (!code) {
        log().error("Failed to get SecCode with the audit token for connection from the process with PID: '" +
                    std::to_string(auditToken.pid()) + "' error: " + statusText(error.status));
        return false;
    }
    // The running code and the code on disk are both reached through the
    // mapped file; there is no separate step that can fail in between.
    const cs::Requirement& production = kSecRequirementNerovaProdSignRef();
    // The place, and the identifier that may excuse it, are judged by the
    // path and the signature file before any executable is hashed: a copy
    // of the maker's signature file beside a big file of the user's costs
    // no hashing. A signature file refused here is refused by the dynamic
    // check below as well, without hashing and with its own line.
    if (code->checkSignatureFile(&production) && !isNerovaLocation(*code) && !isNerovaInstaller(*code)) {
        log().error("Nerova executable is not in expected path.");
        return false;
    }
    bool dynamicValid = false;
    // The status is ignored; only validity matters here, and the message is logged on failure.
    runDynamicCodeCheck(*code, production, [&](bool valid, std::int64_t, const std::optional<std::string>& text) {
        dynamicValid = valid;
        if (!valid && text) log().error(*text);
    });
    if (!dynamicValid) return false;

    // Identifiers on the nibless list are accepted on the dynamic check alone, without opening the
    // file at the process's path.
    if (isNerovaNibless(*code)) {
        signType = NRVSignTypeNerova;
    } else {
        // The file now at the process's path must be the maker's too: a
        // replaced file would be what starts next time.
        platform::Error diskError;
        auto onDisk = cs::StaticCode::createWithPath(code->path(), &diskError);
        bool staticValid = false;
        // Starts as the reason the file could not be opened, so a failed createWithPath is logged
        // with that reason; a check that runs overwrites it.
        std::optional<std::string> staticError = diskError.description;
        if (onDisk) {
            runStaticCodeCheck(*onDisk, production, true, false,
                               [&](bool valid, std::int64_t, const std::optional<std::string>& text) {
                                   staticValid = valid;
                                   staticError = text;
                               });
        }
        if (!staticValid) {
            if (staticError && !staticError->empty()) log().error("Failed static validation: " + *staticError);
            return false;
        }
        signType = NRVSignTypeNerova;
    }
    return signType == NRVSignTypeNerova || signType == NRVSignTypeNerovaAlternate;
}

bool NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditTokenData(const NRVData& auditToken) {
    auto token = NRVXPCConnectionAuditToken::auditTokenFromData(auditToken);
    if (!token) {
        // Logged with the no-such-code status, as a failed lookup from a token would be.
        log().error("Failed to get SecCode with the audit token; status: " + statusText(cs::kCodeSignNoSuchCode));
        return false;
    }
    return areHardenRuntimeEntitlementsValidForAuditToken(*token);
}

bool NRVCodeSignValidator::areHardenRuntimeEntitlementsValidForAuditToken(const platform::AuditToken& auditToken) {
    platform::Error error;
    auto code = codeForAuditToken(auditToken, &error);
    if (!code) {
        log().error("Failed to get SecCode with the audit token; status: " + statusText(error.status));
        return false;
    }
    // Flags and entitlements count only when the signature that states them
    // is intact.
    if (!code->checkValidity(nullptr, &error)) {
        log().error("Failed to obtain signing information; status: " + statusText(error.status));
        return false;
    }
    const cs::SigningInformation& info = code->signingInformation();
    log().log("The info flags of the connecting process: " + std::to_string(info.flags));
    // A process without the runtime flag fails whatever its entitlements are.
    if (!(info.flags & cs::kCodeSignFlagRuntime)) {
        log().error("Hardened runtime is not set for the connecting process");
        return false;
    }
    // Hardened means unmodified while it runs: not traced, no code but its
    // own and the system's. Looked at after the signature, and bound to the
    // same process by its start time.
    auto problem = platform::process::runtimeIntegrityProblem(auditToken.pid());
    auto startTime = platform::process::processStartTime(auditToken.pid());
    // A start time that is missing or differs from the token's means the pid now names another
    // process or none, so the integrity result would describe the wrong process.
    if (!problem && (!startTime || *startTime != auditToken.startTime())) problem = "the process is gone or was replaced";
    if (problem) {
        log().error("The connecting process may run modified code: " + *problem);
        return false;
    }
    log().log("The entitlements of the connecting process: " + NSDictionaryExtensions::singleLineDescription(info.entitlements));
    // An empty entitlement set contains nothing from the list to refuse.
    if (info.entitlements.empty()) return true;
    for (const auto& name : kProblematicEntitlements()) {
        const NRVValue* value = info.entitlements.find(name);
        // Only a boolean true counts; a false value or a value of another type passes.
        if (value && value->asBool() && *value->asBool()) {
            log().error("The problematic `" + name + "` entitlement is enabled");
            return false;
        }
    }
    return true;
}

// Calls block exactly once: with false, the failure's status and a message, or with true, status 0
// and no message.
void NRVCodeSignValidator::runDynamicCodeCheck(const cs::StaticCode& code, const cs::Requirement& requirement,
                                               const CheckBlock& block) {
    platform::Error error;
    if (!code.checkValidity(&requirement, &error)) {
        block(false, error.status, "Failed to run SecCodeCheckValidityWithErrors. Error: " + error.description);
        return;
    }
    block(true, 0, std::nullopt);
}

// Reports through block in the same way as runDynamicCodeCheck, with its own wording in the
// message.
void NRVCodeSignValidator::runStaticCodeCheck(const cs::StaticCode& code, const cs::Requirement& requirement,
                                              bool deepValidation, bool allowNetworkAccess, const CheckBlock& block) {
    platform::Error error;
    if (!code.checkValidity(&requirement, &error)) {
        block(false, error.status, "Failed to run SecStaticCodeCheckValidityWithErrors. Error: " + error.description);
        return;
    }
    block(true, 0, std::nullopt);
}

// A null code yields null.
const cs::SigningInformation* NRVCodeSignValidator::retrieveSigningInfoFromStaticCode(const cs::StaticCode* code) {
    return code ? &code->signingInformation() : nullptr;
}

std::optional<std::string> NRVCodeSignValidator::designatedRequirementFromSecRequirementRef(
    const cs::Requirement* requirement) {
    if (!requirement) return std::nullopt;
    return requirement->text();
}

// Order matters because "anchor apple" is part of "anchor apple generic": text with the generic
// phrase is the maker's when its team matches the current policy, else a developer's; text with
// only "anchor apple" is Apple's; text with neither is ad hoc when the flag says so, else other.
// Unsigned code, or code with no identifier, counts as not signed.
std::int64_t NRVCodeSignValidator::determineSigningTypeFromSigningInfo(const cs::SigningInformation* info) {
    if (!info || !info->isSigned || info->identifier.empty()) return NRVSignTypeNotSigned;
    const std::string& dr = info->designatedRequirement;
    if (dr.find("anchor apple generic") != std::string::npos) {
        return info->teamIdentifier == cs::TrustPolicy::current().teamIdentifier ? NRVSignTypeNerova
                                                                                 : NRVSignTypeAppleDeveloper;
    }
    if (dr.find("anchor apple") == std::string::npos) {
        return (info->flags & cs::kCodeSignFlagAdhoc) ? NRVSignTypeAdhoc : NRVSignTypeOther;
    }
    return NRVSignTypeApple;
}

bool NRVCodeSignValidator::isNerovaPath(const std::string& path) {
    return cs::TrustPolicy::current().allowsPlace(path);
}

// An empty path is refused without consulting the policy.
bool NRVCodeSignValidator::isNerovaLocation(const cs::StaticCode& code) {
    return !code.path().empty() && isNerovaPath(code.path());
}

bool NRVCodeSignValidator::isNerovaInstaller(const cs::StaticCode& code) {
    return code.signingInformation().identifier == kNerovaInstallerIdentifier;
}

// Exact, case-sensitive comparison against each listed identifier.
bool NRVCodeSignValidator::isNerovaNibless(const cs::StaticCode& code) {
    const std::string& id = code.signingInformation().identifier;
    for (const auto& nibless : kNerovaEndpointNiblessIdents()) {
        if (id == nibless) return true;
    }
    return false;
}

void NRVCodeSignValidator::validateNerovaSignCode(const cs::StaticCode& code, bool deepValidation,
                                                  NRVFileSigningInfo& signingInfo) {
    applyCheck(code, kSecRequirementNerovaProdSignRef(), deepValidation, signingInfo, NRVSignTypeNerova);
}

void NRVCodeSignValidator::validateAppleSignCode(const cs::StaticCode& code, bool deepValidation,
                                                 NRVFileSigningInfo& signingInfo) {
    applyCheck(code, kSecRequirementAppleSignRef(), deepValidation, signingInfo, NRVSignTypeApple);
}

void NRVCodeSignValidator::validateAppleDevSignCode(const cs::StaticCode& code, bool deepValidation,
                                                    NRVFileSigningInfo& signingInfo) {
    applyCheck(code, kSecRequirementAppleDevIDSignRef(), deepValidation, signingInfo, NRVSignTypeAppleDeveloper);
}

// Copies the identity fields and the classified signType; authorities is cleared first, then lists
// each certificate's subject common name in order, skipping certificates without one.
void NRVCodeSignValidator::storeRawSignInfo(const cs::StaticCode& code, NRVFileSigningInfo& signingInfo) {
    const cs::SigningInformation& info = code.signingInformation();
    signingInfo.teamIdentifier = info.teamIdentifier;
    signingInfo.identifier = info.identifier;
    signingInfo.signType = determineSigningTypeFromSigningInfo(&info);
    signingInfo.designatedRequirement = info.designatedRequirement;
    signingInfo.authorities.clear();
    for (const auto& cert : info.certificates) {
        if (cert.subjectCN) signingInfo.authorities.push_back(*cert.subjectCN);
    }
}

// A record is filled even when the code cannot be opened: file identity and SHA-1 are still
// gathered, and each failure adds to lastError.
NRVFileSigningInfo NRVCodeSignValidator::codeSignInfoForPath(const std::string& path, std::uint64_t options) {
    const auto start = std::chrono::steady_clock::now();
    NRVFileSigningInfo record;
    record.codeSignOptions = options;
    record.path = path;

    platform::Error error;
    auto code = cs::StaticCode::createWithPath(path, &error);
    if (!code) {
        record.lastStatusCode = error.status;
        record.lastError = "Failed to run SecStaticCodeCreateWithPath for the path '" + path + "'.";
    } else {
        const bool deep = (options & kCodeSignOptionDeep) != 0;
        // The classification picks the requirement: Apple code meets the Apple anchor, maker code
        // the production requirement, and everything else, unsigned code included, the Apple
        // developer anchor.
        switch (determineSigningTypeFromSigningInfo(&code->signingInformation())) {
            case NRVSignTypeApple: validateAppleSignCode(*code, deep, record); break;
            case NRVSignTypeNerova:
            case NRVSignTypeNerovaAlternate: validateNerovaSignCode(*code, deep, record); break;
            default: validateAppleDevSignCode(*code, deep, record); break;
        }
    }

    if (auto identity = platform::fs::fileIdentity(path)) {
        record.fsid = identity->device;
        record.inode = identity->inode;
        record.fileSize = identity->size;
        // Splits nanoseconds into whole seconds and the remainder: 5123456789 gives 5 seconds and
        // 123456789 nanoseconds.
        record.fileModTimeSec = identity->mtimeNanoseconds / 1000000000;
        record.fileModTimeNsec = identity->mtimeNanoseconds % 1000000000;
    } else {
        appendError(record, "stat() error: " + std::to_string(errno));
    }
    if (auto sha1 = cs::sha1OfFile(path)) {
        record.sha1 = platform::lowercaseHex(*sha1);
    } else {
        appendError(record, "Failed to open the path '" + path + "' for reading.");
    }
    // Seconds, with a fractional part, spent on the whole call including the hashing.
    record.calculationTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return record;
}
