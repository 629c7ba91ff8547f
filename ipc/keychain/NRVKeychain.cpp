/*
 * Manages certificates, keys and trust settings in platform keychains chosen by location (system,
 * user or a custom file), reporting failures through an optional NRVError out-parameter filled by
 * setError. A process-wide redirect state, guarded by one mutex, makes the system location resolve
 * to a password-protected file keychain instead of the system domain once setRedirectSystemMode
 * has been called. Trust is kept as a metadata table in the system domain's default keychain,
 * keyed by certificate digest, and is read and rewritten whole on each change. Lookups by subject
 * name, key tag or subject info all go through getKeychain first, so its location rules apply to
 * each of them.
 */
#include "ipc/keychain/NRVKeychain.h"


#include "foundation/NSDataBase64.h"
#include "foundation/NSDictionaryExtensions.h"
#include "foundation/NSStringExtensions.h"
#include "ipc/keychain/QKWCertificateInfo.h"
#include "platform/fs/FileManager.h"
#include "platform/keychain/DomainKeychain.h"
#include "platform/system/SystemEnvironment.h"
#include "platform/thread/Mutex.h"
#include "platform/memory/NoDestructor.h"

namespace kc = platform::keychain;

namespace NRVKeychain {

namespace {

// Returned as-is, without verifyPath, when redirect mode has no path or an empty one.
constexpr const char* kDefaultRedirectPath = "/Downloads/TestKeychain.keychain";
// Used only when redirect mode was given no password at all; an explicitly empty password is kept,
// and isKeychainAccessible then refuses it.
constexpr const char* kDefaultRedirectPassword = "kiwi482";
// Where the administrator domain's trust settings live in the system
// keychain: certificate SHA-256 (hexadecimal) -> trust-settings array.
constexpr const char* kAdminTrustSettingsKey = "trustSettings.admin";

// Redirect-mode state shared by every thread; each field is read and written only under the mutex,
// and nothing in this file clears the flag once set.
struct Redirect {
    platform::Mutex mutex;
    bool flag GUARDED_BY(mutex) = false;
    std::optional<std::string> path GUARDED_BY(mutex);
    std::optional<std::string> password GUARDED_BY(mutex);
};

// Built on the first call; NoDestructor keeps it alive through process exit, so late callers can
// still lock it.
Redirect& redirect() {
    static platform::NoDestructor<Redirect> instance;
    return *instance;
}

// Holds the lock only for the read, so a concurrent setRedirectSystemMode is seen either wholly
// before or after.
bool redirectActive() {
    Redirect& r = redirect();
    platform::MutexLock lock(r.mutex);
    return r.flag;
}

// Returns setError's result, so it is false when the caller passed no error pointer; callers write
// "fail(...), false" to return false either way.
bool fail(NRVError* error, OSStatus status, const std::string& message) {
    return setError(error, status, message);
}

bool failWithPlatformMessage(NRVError* error, OSStatus status) {
    return setError(error, status, kc::statusMessage(status));
}

// Treats nullopt, empty and whitespace-only text alike as blank.
bool blank(const std::optional<std::string>& text) { return NSStringExtensions::isNilOrWhiteSpace(text); }

// Copies the tag's characters as raw bytes with no terminator; a missing tag gives empty data,
// which is what the key query then matches on.
NRVData tagBytes(const std::optional<std::string>& tag) {
    return tag ? NRVData(tag->begin(), tag->end()) : NRVData();
}

// Hashes the certificate's encoded bytes, so the same certificate always maps to the same
// trust-table key.
std::string certificateDigest(const NRVCertificate& certificate) {
    return Base64::sha256Hash(certificate.data());
}

// The administrator domain's settings are kept by the real system keychain,
// never by a redirect keychain.
OSStatus adminDomain(NRVKeychainRef* out) {
    // Always asks for the System domain, whatever redirect mode says.
    platform::Error error;
    return kc::statusOf(kc::copyDomainDefault(kc::Domain::System, out, &error), error);
}

// The administrator domain's keychain and the trust-settings table it keeps.
OSStatus adminTrustSettings(NRVKeychainRef* admin, NRVValue* table) {
    // Stops before reading metadata if the domain keychain cannot be had; on success *admin stays
    // filled for the caller.
    OSStatus rc = adminDomain(admin);
    if (rc != kc::status::success) return rc;
    platform::Error failed;
    return kc::statusOf((*admin)->metadataValue(kAdminTrustSettingsKey, table, &failed), failed);
}

// Asks for at most one match and returns the first; getKeychain's own failure message is left in
// error as it is.
NRVCertificateRef certificateBySubjectName(int location, const std::string& name, NRVError* error) {
    NRVKeychainRef keychain = getKeychain(location, error);
    if (!keychain) return nullptr;
    std::vector<NRVSecItem::FoundCertificate> found;
    OSStatus rc = NRVSecItem::copyCertificatesMatchingSubject(keychain, name, 1, &found);
    if (rc != kc::status::success) {
        failWithPlatformMessage(error, rc);
        return nullptr;
    }
    return found.front().certificate;
}

}  // namespace

// With a null pointer nothing is recorded and false comes back; otherwise the error carries
// kErrorDomain, the given code and message.
bool setError(NRVError* error, std::int64_t code, const std::string& message) {
    if (!error) return false;
    *error = NRVError(kErrorDomain, code, message);
    return true;
}

// ---- redirect mode

void setRedirectSystemMode(const std::optional<std::string>& path, const std::optional<std::string>& password) {
    // Replaces both stored values, nullopt included, so a later call can reset a path back to the
    // default.
    Redirect& r = redirect();
    platform::MutexLock lock(r.mutex);
    r.flag = true;
    r.path = path;
    r.password = password;
}

// Copies the path under the lock and releases it before verifyPath touches the filesystem; an
// empty path counts as unset.
std::string getRedirectSystemKeychainFilePath() {
    std::optional<std::string> path;
    {
        Redirect& r = redirect();
        platform::MutexLock lock(r.mutex);
        path = r.path;
    }
    if (path && !path->empty()) return verifyPath(*path);
    return kDefaultRedirectPath;
}

std::string getRedirectSystemKeychainPassword() {
    Redirect& r = redirect();
    platform::MutexLock lock(r.mutex);
    return r.password ? *r.password : kDefaultRedirectPassword;
}

// Keeps the path only when its parent folder exists as a directory; otherwise prefixes the home
// directory, so "/Downloads/a.keychain" with no "/Downloads" becomes
// "<home>/Downloads/a.keychain". A bare name with no folder part is also prefixed.
std::string verifyPath(const std::string& path) {
    bool isDirectory = false;
    std::string folder = platform::fs::deletingLastPathComponent(path);
    if (!folder.empty() && platform::fs::fileExists(folder, &isDirectory) && isDirectory) return path;
    return platform::homeDirectory() + path;
}

// ---- custom keychain files

NRVKeychainRef createKeychain(const std::string& path, const std::string& password, NRVError* error) {
    // Tries to create first; duplicateKeychain means the file already exists, so that one case
    // falls through to opening it.
    NRVKeychainRef keychain;
    platform::Error created;
    OSStatus rc = kc::statusOf(kc::Keychain::create(path, password, &keychain, &created), created);
    if (rc == kc::status::success) return keychain;
    if (rc != kc::status::duplicateKeychain) {
        fail(error, rc, "Keychain creation failed");
        return nullptr;
    }
    // Opening does not check the password; it is tried here so that later
    // changes can be written, and a wrong one shows when they are.
    keychain = kc::Keychain::open(path);
    keychain->unlock(password);
    return keychain;
}

NRVKeychainRef isKeychainAccessible(const std::optional<std::string>& path, const std::optional<std::string>& password,
                                    NRVError* error) {
    // Returns nullptr without touching error when the path is blank or the password missing or
    // empty.
    if (blank(path) || !password || password->empty()) return nullptr;
    return createKeychain(*path, *password, error);
}

NRVKeychainRef getCustomKeychain(const std::optional<std::string>& path, const std::optional<std::string>& password,
                                 NRVError* error) {
    return isKeychainAccessible(path, password, error);
}

bool deleteCustomKeychain(const std::string& path, const std::string& password, NRVError* error) {
    NRVKeychainRef keychain = isKeychainAccessible(path, password, error);
    if (!keychain) return false;
    return keychain->deleteFile();
}

// Whatever copyCertificates returned is collected even when rc reports failure; the error is set
// but that list is still returned.
std::optional<std::vector<NRVData>> getAllCertificatesFromCustomKeychain(const std::string& path,
                                                                         const std::string& password,
                                                                         NRVError* error) {
    NRVKeychainRef keychain = isKeychainAccessible(path, password, error);
    if (!keychain) return std::nullopt;
    std::vector<NRVSecItem::FoundCertificate> found;
    OSStatus rc = NRVSecItem::copyCertificates(keychain, &found);
    std::vector<NRVData> result;
    for (const auto& f : found) result.push_back(f.certificate->data());
    if (rc != kc::status::success) failWithPlatformMessage(error, rc);
    return result;
}

// Parses the DER before opening the keychain, so bad certificate bytes fail with code 1 whatever
// the path is. A duplicate counts as success.
bool addToCustomKeychainDERCertificate(const std::string& path, const std::string& password, const NRVData& der,
                                       NRVError* error) {
    NRVCertificateRef certificate = NRVCertificate::createWithData(der);
    if (!certificate) return fail(error, 1, "Failed to create certificate."), false;
    NRVKeychainRef keychain = isKeychainAccessible(path, password, error);
    if (!keychain) return false;
    OSStatus rc = NRVSecItem::addCertificate(keychain, certificate);
    if (rc == kc::status::success || rc == kc::status::duplicateItem) return true;
    fail(error, rc, "Failed to add the specified certificate to the specified keychain.");
    return false;
}

// ---- certificates by location

NRVCertificateRef addToKeychainDERCertificate(int location, const NRVData& der, NRVError* error) {
    // Returns the parsed certificate even when the keychain is missing or the add fails; only
    // error tells the caller which happened.
    NRVCertificateRef certificate = NRVCertificate::createWithData(der);
    if (!certificate) {
        fail(error, 1, "Failed to create certificate.");
        return nullptr;
    }
    NRVKeychainRef keychain = getKeychain(location, error);
    if (!keychain) return certificate;
    OSStatus rc = NRVSecItem::addCertificate(keychain, certificate);
    if (rc != kc::status::success && rc != kc::status::duplicateItem)
        fail(error, rc, "Failed to add the specified certificate to the specified keychain.");
    return certificate;
}

std::optional<NRVData> getCertificateDataBySubjectNameMatching(int location, const std::string& name,
                                                               NRVError* error) {
    NRVCertificateRef certificate = certificateBySubjectName(location, name, error);
    if (!certificate) return std::nullopt;
    return certificate->data();
}

NRVCertificateRef getCertificateRefBySubjectNameMatching(int location, const std::string& name, NRVError* error) {
    return certificateBySubjectName(location, name, error);
}

// Looks up with a null error so any lookup failure is reported instead as code 22 below.
std::optional<NRVArray> isRootCATrusted(int location, const std::string& name, NRVError* error) {
    NRVCertificateRef certificate = certificateBySubjectName(location, name, nullptr);
    if (!certificate) {
        fail(error, 22, "SecCertificateRef is NULL.");
        return std::nullopt;
    }
    NRVKeychainRef admin;
    NRVValue table;
    OSStatus rc = adminTrustSettings(&admin, &table);
    const NRVValue* settings = rc == kc::status::success && table.isDictionary()
                                   ? table.asDictionary()->find(certificateDigest(*certificate))
                                   : nullptr;
    // A readable table that is not a dictionary, or has no array under the digest, is reported as
    // itemNotFound.
    if (rc == kc::status::success && (!settings || !settings->isArray())) rc = kc::status::itemNotFound;
    if (rc != kc::status::success) {
        fail(error, rc, "Failed to get certificate trust.");
        return std::nullopt;
    }
    return *settings->asArray();
}

// In redirect mode returns false without setting error. Otherwise reads the whole table, treats a
// non-dictionary value as empty, changes one entry and writes the table back.
bool setCertificateTrust(const NRVCertificateRef& certificate, bool trusted, NRVError* error) {
    if (redirectActive()) return false;
    if (!certificate) return fail(error, 22, "SecCertificateRef is NULL"), false;
    const char* failure = trusted ? "Failed to set certificate trust." : "Failed to remove certificate trust.";
    NRVKeychainRef admin;
    OSStatus rc = adminDomain(&admin);
    NRVValue table;
    platform::Error failed;
    if (rc == kc::status::success)
        rc = kc::statusOf(admin->metadataValue(kAdminTrustSettingsKey, &table, &failed), failed);
    if (rc == kc::status::success) {
        NRVDictionary settings = table.isDictionary() ? *table.asDictionary() : NRVDictionary();
        std::string digest = certificateDigest(*certificate);
        if (trusted) {
            settings.set(digest, NRVArray());  // no constraints: a root for every use
        } else if (!settings.erase(digest)) {
            // Removing trust from a certificate not in the table is an error, not a no-op.
            rc = kc::status::itemNotFound;
        }
        if (rc == kc::status::success)
            rc = kc::statusOf(admin->setMetadataValue(kAdminTrustSettingsKey, std::move(settings), &failed), failed);
    }
    if (rc != kc::status::success) return fail(error, rc, failure), false;
    return true;
}

bool setCertificateTrustBySubjectNameMatching(int location, const std::string& name, bool trusted, NRVError* error) {
    NRVCertificateRef certificate = certificateBySubjectName(location, name, error);
    if (!certificate) return false;
    return setCertificateTrust(certificate, trusted, error);
}

// Deletes every match and stops at the first failed deletion; no matches with a successful search
// returns true.
bool deleteCertificateBySubjectNameMatching(int location, const std::string& name, NRVError* error) {
    NRVKeychainRef keychain = getKeychain(location, error);
    if (!keychain) return false;
    std::vector<NRVSecItem::FoundCertificate> found;
    OSStatus rc = NRVSecItem::copyCertificatesMatchingSubject(keychain, name, SIZE_MAX, &found);
    for (const auto& f : found) {
        if (rc != kc::status::success) break;
        rc = NRVSecItem::deleteItem(keychain, f.itemID);
    }
    if (rc != kc::status::success) return failWithPlatformMessage(error, rc), false;
    return true;
}

bool deleteCertificateWithSubjectInfo(int location, const NRVDictionary* subjectInfo,
                                      const std::optional<std::string>& serialNumber, NRVError* error) {
    NRVKeychainRef keychain = getKeychain(location, error);
    if (!keychain) return false;
    return deleteCertificateWithSubjectInfoAndSerialNumber(keychain, subjectInfo, serialNumber, error);
}

// Both inputs are checked before the keychain, so a blank serial number fails with code 2 even
// with a null keychain.
bool deleteCertificateWithSubjectInfoAndSerialNumber(const NRVKeychainRef& keychain, const NRVDictionary* subjectInfo,
                                                     const std::optional<std::string>& serialNumber,
                                                     NRVError* error) {
    if (NSDictionaryExtensions::isNilOrEmpty(subjectInfo) || blank(serialNumber)) {
        std::string subject = subjectInfo ? NSDictionaryExtensions::singleLineDescription(*subjectInfo) : "(null)";
        return fail(error, 2,
                    "Failed to remove the certificate '" + subject + "' with serial number '" +
                        (serialNumber ? *serialNumber : "(null)") + "' from the Nerova keychain"),
               false;
    }
    if (!keychain) return false;
    std::vector<NRVSecItem::FoundCertificate> found;
    OSStatus rc = NRVSecItem::copyCertificates(keychain, &found);
    // itemNotFound here just means an empty keychain, so the loop runs over nothing and the call
    // returns true.
    if (rc != kc::status::success && rc != kc::status::itemNotFound) return false;
    bool result = true;
    for (const auto& f : found) {
        // A certificate is deleted only when both its subject dictionary and its serial number
        // equal the ones given.
        if (!QKWCertificateInfo::isEqualToDictionary(QKWCertificateInfo::subjectInfoFromCertificate(f.certificate),
                                                     *subjectInfo) ||
            QKWCertificateInfo::serialNumberFromCertificate(f.certificate) != serialNumber)
            continue;
        OSStatus deleted = NRVSecItem::deleteItem(keychain, f.itemID);
        // One failed deletion does not stop the rest; the result becomes false and error holds the
        // last failure's message.
        if (deleted != kc::status::success && deleted != kc::status::itemNotFound) {
            fail(error, deleted,
                 "Failed to remove the certificate '" + NSDictionaryExtensions::niceDescription(*subjectInfo) +
                     "' with serial number '" + *serialNumber + "' from the Nerova keychain");
            result = false;
        }
    }
    return result;
}

// ---- keychains and keys

namespace {

// The domain's default keychain; nullptr, with `failure` as the error's
// message, when there is none.
NRVKeychainRef domainDefault(kc::Domain domain, const char* failure, NRVError* error) {
    // Turns the platform error into a status for the error's code while the message is the
    // caller's fixed text.
    NRVKeychainRef keychain;
    platform::Error failed;
    if (!kc::copyDomainDefault(domain, &keychain, &failed)) {
        fail(error, kc::statusOf(failed), failure);
        return nullptr;
    }
    return keychain;
}

}  // namespace

// Custom locations are refused with code 22; system goes to the redirect file keychain when
// redirect mode is on; an unknown location gives nullptr with error untouched.
NRVKeychainRef getKeychain(int location, NRVError* error) {
    switch (location) {
        case kLocationCustom:
            fail(error, 22, "Should not be trying to get custom Keychain. Use getCustomKeychain instead.");
            return nullptr;
        case kLocationSystem:
            if (redirectActive())
                return isKeychainAccessible(getRedirectSystemKeychainFilePath(), getRedirectSystemKeychainPassword(),
                                            error);
            return domainDefault(kc::Domain::System, "SecKeychainCopyDomainDefault system failed", error);
        case kLocationUser:
            return domainDefault(kc::Domain::User, "SecKeychainCopyDomainDefault user failed:", error);
        default: return nullptr;
    }
}

NRVKeyRef createKey(const std::optional<std::string>& tag, bool isRSA, int bitSize, int location,
                    const std::optional<std::string>& label, NRVError* error) {
    // Location 0 may have an empty or missing tag; every other location needs one.
    if (location != 0 && (!tag || tag->empty())) {
        fail(error, 22, "Key tag should not be empty or nil " + (tag ? *tag : std::string("(null)")));
        return nullptr;
    }
    int keyType = isRSA ? NRVKey::kKeyTypeRSA : NRVKey::kKeyTypeEC;
    // RSA defaults 0 to 2048 bits; EC defaults 0, and anything over 512, to 256, so 384 stays 384
    // but 1024 becomes 256.
    int bits = isRSA ? (bitSize == 0 ? 2048 : bitSize) : (bitSize == 0 || bitSize > 512 ? 256 : bitSize);
    // Made non-persistent, as the callers expect: neither the location's
    // keychain nor the label is written anywhere.
    (void)label;
    NRVKeyRef key = NRVKey::generate(keyType, bits);
    // Failure uses the OSStatus error domain with the param status, not kErrorDomain.
    if (!key && error) *error = NRVError("NSOSStatusErrorDomain", kc::status::param, kc::statusMessage(kc::status::param));
    return key;
}

NRVKeyRef getKey(const std::optional<std::string>& tag, int location, NRVError* error) {
    // getKeychain's own error is dropped; a missing keychain surfaces below as noSuchKeychain
    // under the retrieve-key message.
    NRVKeychainRef keychain = getKeychain(location, nullptr);
    std::vector<NRVSecItem::FoundKey> found;
    NRVSecItem::KeyQuery query;
    query.tag = tagBytes(tag);
    OSStatus rc = keychain ? NRVSecItem::copyKeys(keychain, query, 1, true, &found) : kc::status::noSuchKeychain;
    if (rc != kc::status::success) {
        fail(error, rc, "Failed to retrieve key " + (tag ? *tag : std::string("(null)")));
        return nullptr;
    }
    return found.front().key;
}

bool deleteKey(const std::optional<std::string>& tag, int location, NRVError* error) {
    NRVKeychainRef keychain = getKeychain(location, nullptr);
    std::vector<NRVSecItem::FoundKey> found;
    NRVSecItem::KeyQuery query;
    query.tag = tagBytes(tag);
    // Same pattern as deleteCertificateBySubjectNameMatching: all tag matches are deleted until
    // the first failure.
    OSStatus rc = keychain ? NRVSecItem::copyKeys(keychain, query, SIZE_MAX, false, &found) : kc::status::noSuchKeychain;
    for (const auto& f : found) {
        if (rc != kc::status::success) break;
        rc = NRVSecItem::deleteItem(keychain, f.itemID);
    }
    if (rc != kc::status::success) return fail(error, rc, "Failed to delete key " + (tag ? *tag : "(null)")), false;
    return true;
}

std::optional<NRVData> exportKey(const NRVKeyRef& key, NRVError* error) {
    if (!key) {
        fail(error, kc::status::param, "Key reference is NULL");
        return std::nullopt;
    }
    kc::SecureBytes bytes = key->data();
    // Empty exported bytes are treated as an export failure.
    if (bytes.empty()) {
        fail(error, kc::status::internalComponent, "SecItemExport failed");
        return std::nullopt;
    }
    return NRVData(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace NRVKeychain
