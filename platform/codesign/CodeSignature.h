// Code signatures of executables. A signed file F has a detached signature
// file "F.nrvsig" beside it: a property list holding the format version, the
// identifier, the team identifier, the flags, the entitlements, the
// designated-requirement text, the cdhash (SHA-256 of F), the certificate
// chain (DER, leaf first) and a signature by the leaf key over a canonical
// encoding of all the other fields. Ad hoc signatures carry no certificates
// and no signature. A file without a signature file is unsigned, except
// platform code (root-owned, not writable by group or others, under /usr,
// /bin, /sbin or /lib), which counts as signed by the platform.
//
// Limits: nothing in the kernel enforces these signatures; interpreters and
// the scripts they run are not covered. What else a process maps (a
// preloaded library) is judged by platform/process/CodeIntegrity.h.
//
// A check reads and verifies the signature file before it reads the
// executable: an unsigned file, a malformed or forged signature file, and a
// file larger than kMaxExecutableSize are refused without hashing. The
// signature file is read only when it is a regular file (never through a
// link, never a FIFO or device) of at most 1 MiB. The executable is hashed
// only by checkValidity, and only once the requirement holds for what the
// signature file states (identifier, team, certificates, anchor): a copy of
// a genuine signature file beside a big file that the check would refuse
// anyway costs no hashing. A caller with more to judge from the signature
// file alone (the place a program runs from) does so after
// checkSignatureFile and before checkValidity.
//
// Hashing is the one expensive step, and any user can ask for it, so it is
// rationed process-wide: at most kHashSlots files at once. A hash is made,
// in a check of a process, for the users that process runs as (it may run a
// file of root's, any of the system's programs among them, or of a third
// user's), and for the file's owner when it is named by path or when
// the process runs only as root or this process's own user; one made for a user other than root and this
// process's own takes at most one slot per such user and
// kOtherUsersHashSlots for all of them, and is refused at once (with
// kCodeSignNoSuchCode) when a share is taken instead of waiting, so no
// user's files or processes hold up a check of ours or the thread that runs
// it. Hashes made only for root and this user wait for a slot; other users
// never take them all. Reading a signature file in a check made for such a
// user holds up to a few MiB of that user's share of input
// (platform/xpc/XPCUserShares.h) while it lasts; a signature file holding
// more values than any signature (a few thousand) is refused as malformed.
//
// Threading: every function may be called from any thread. Evaluations are
// cached process-wide by the identity of the executable and its signature
// file (device, inode, size, modification and change times, never the path)
// and of the anchors folder, and hashes by the identity of the executable,
// so a repeated check, or one of a hard link, does not hash the file again.
// A hash taken within the clock tick of the file's last change is not kept:
// a change in that same tick would leave the identity as it was. Nor is the
// hash of a file that a user other than root and this one may write: a
// writer that keeps a page mapped changes it without a new time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/Requirement.h"
#include "platform/codesign/TrustPolicy.h"
#include "platform/error/Error.h"
#include "platform/value/NRVValue.h"

namespace platform::codesign {

constexpr std::uint32_t kCodeSignFlagAdhoc = 0x2;
constexpr std::uint32_t kCodeSignFlagRuntime = 0x10000;
constexpr std::int64_t kSignatureFormatVersion = 1;
inline constexpr const char* kSignatureFileSuffix = ".nrvsig";
// No signed program of ours comes near this size (the largest, a test
// program of a sanitizer build, is about 160 MiB). A larger file with a
// signature file beside it is refused without being read, so a huge or
// sparse file cannot make a check expensive. Platform code is exempt.
constexpr std::uint64_t kMaxExecutableSize = 512ull << 20;
// A file of the largest size takes about 0.4 s of one core to hash. A
// service hashes each program of its peers once per version (the cache), so
// few hashes ever wait; three at once leave most cores to serving while one
// user's files are hashed, and other users' files never take the last slot.
constexpr std::size_t kHashSlots = 3;
constexpr std::size_t kOtherUsersHashSlots = 2;

// Status codes of the checks (0 is success).
enum CodeSignStatus : int {
    kCodeSignOK = 0,
    kCodeSignNoSuchCode = -67068,         // no such file or process, or not a regular file
    kCodeSignUnsigned = -67062,           // no signature file
    kCodeSignSignatureFailed = -67061,    // hash or signature does not match
    kCodeSignMalformed = -67063,          // signature file unreadable or malformed
    kCodeSignRequirementFailed = -67050,  // intact, but the requirement does not hold
    kCodeSignProcessChanged = -67067,     // the process is no longer the one asked about
    kCodeSignSigningFailed = -67030,      // making a signature failed
};

// The fields of a signature file.
struct SignatureFields {
    std::string identifier;
    std::string teamIdentifier;
    std::uint32_t flags = 0;
    NRVDictionary entitlements;
    std::string designatedRequirement;
    NRVData cdhash;
    std::vector<NRVData> certificates;  // DER, leaf first
    NRVData signature;
};

std::string signatureFilePath(const std::string& executablePath);
// The bytes the leaf key signs: every field but the signature, in a fixed
// order with dictionary keys sorted, so that re-encoding a file's property
// list cannot change what was signed.
NRVData canonicalEncoding(const SignatureFields& fields);
// nullopt with kCodeSignUnsigned when there is no signature file, or with
// kCodeSignMalformed when it is not a regular file, too large or malformed.
std::optional<SignatureFields> readSignatureFile(const std::string& signaturePath, Error* error = nullptr);
bool writeSignatureFile(const std::string& signaturePath, const SignatureFields& fields, Error* error = nullptr);
// SHA-256 of a whole file; nullopt when it is no readable regular file.
std::optional<NRVData> sha256OfFile(const std::string& path, Error* error = nullptr);
// SHA-1 of a whole file, for records that identify files by it.
std::optional<NRVData> sha1OfFile(const std::string& path, Error* error = nullptr);

struct SignOptions {
    std::string identifier;
    // Defaults to the leaf certificate's organisational unit.
    std::optional<std::string> teamIdentifier;
    bool hardenedRuntime = false;
    bool adhoc = false;  // no key, no certificates
    NRVDictionary entitlements;
    // Defaults to: identifier "<id>" and anchor apple generic and
    // certificate leaf[subject.OU] = "<team>" (ad hoc: the cdhash).
    std::optional<std::string> designatedRequirement;
    std::string privateKeyPath;                 // PEM
    std::vector<std::string> certificatePaths;  // PEM or DER, leaf first
};
// Writes "<path>.nrvsig" atomically. The key must belong to the leaf.
bool signFile(const std::string& executablePath, const SignOptions& options, Error* error = nullptr);

// Signing information as the checks see it.
struct SigningInformation {
    bool isSigned = false;
    bool isPlatformCode = false;
    std::string path;
    std::string identifier;
    std::string teamIdentifier;
    std::uint32_t flags = 0;
    NRVDictionary entitlements;
    std::string designatedRequirement;
    // As the signature file states it (checkValidity confirms that the file
    // has it); of the file itself for platform code.
    NRVData cdhash;
    std::vector<CertificateFacts> certificates;
};

// Code on disk, or the file a running process was started from. An object
// holds that file open (one descriptor, shared by its copies), so that
// checkValidity hashes the very file that was judged.
class StaticCode {
public:
    // Follows links: the file checked is the one the path leads to.
    static std::optional<StaticCode> createWithPath(const std::string& path, Error* error = nullptr);
    // The file mapped by the process (/proc/<pid>/exe), even when its path
    // was replaced or removed since. With an expected start time (clock
    // ticks since boot), a process that no longer has it is refused with
    // kCodeSignProcessChanged, before and after the file is opened.
    // The process's users (real and effective), and those of `askedBy` (the
    // users it ran as when it connected), pay for the check: each other
    // user than root and this one takes one of its share of checks under
    // way (platform/xpc/XPCUserShares.h) until the object and its copies
    // are gone, and a check past the share is refused at once.
    static std::optional<StaticCode> createWithProcess(pid_t pid, std::optional<std::uint64_t> expectedStartTime,
                                                       Error* error = nullptr, const std::vector<uid_t>& askedBy = {});

    const std::string& path() const;
    const SigningInformation& signingInformation() const;
    const CodeFacts& facts() const;
    // The signature is present and intact (hash, signature, well-formed
    // chain), and the requirement, when given, holds. Chain trust does not
    // decide validity on its own: "anchor apple generic" asks for it. The
    // file is hashed last, through the descriptor opened when this object
    // was made.
    bool checkValidity(const Requirement* requirement, Error* error = nullptr) const;
    // What checkValidity judges before it reads the executable: the
    // signature file is well-formed and its signature verifies, and the
    // requirement, when given, holds for what it states. false is final
    // (with the status and text checkValidity gives); true leaves the file's
    // hash to checkValidity.
    bool checkSignatureFile(const Requirement* requirement, Error* error = nullptr) const;

    struct Evaluation;
    struct Executable;

private:
    StaticCode(std::shared_ptr<const Evaluation> e, std::shared_ptr<const Executable> file)
        : evaluation_(std::move(e)), executable_(std::move(file)) {}
    std::shared_ptr<const Evaluation> evaluation_;
    std::shared_ptr<const Executable> executable_;
};

// Counts evaluations (signature file read and judged), and executables
// hashed, since the process started, so tests and benchmarks can see the
// caches work and what a refusal cost.
std::uint64_t evaluationCount();
std::uint64_t executableHashCount();

}  // namespace platform::codesign
