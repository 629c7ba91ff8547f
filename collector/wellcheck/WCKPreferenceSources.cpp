// Where the snapshot report reads the product's preference lists, how the
// update component's system and user lists are merged, the installed
// features, and the readers that turn list values into what sections need.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "collector/wellcheck/WCKSnapshotGenerator.h"
#include "foundation/NerovaLogger.h"
#include "platform/fs/FolderHandle.h"
#include "platform/fs/TrustedItem.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/ProcessInfo.h"
#include "platform/system/SystemEnvironment.h"

using namespace WCKSnapshotValues;

namespace {

namespace fs = platform::fs;

constexpr const char* kPlwName = "com.nerova.plw.plist";
constexpr const char* kPreferences = "/Library/Preferences/";

std::optional<NRVDictionary> dictionaryIn(int fd) {
    auto value = platform::plist::readDescriptor(fd);
    if (!value) return std::nullopt;
    if (NRVDictionary* dict = value->asDictionary()) return std::move(*dict);
    return std::nullopt;
}

// A list read only when it is a regular file that `owner` owns, or root,
// and that its folder's owner put there (so no hard link to a list of root's
// or another user's made in a folder others may write), reached from the
// walk's trusted folder (the home) with no link followed
// below it: a user's link, or a file of another user's put in a folder left
// open, would bring that user's list (a proxy password, say) into this
// report. A FIFO is never opened, so its writer learns nothing.
// Only a dictionary at the root counts; the reader refuses deep nesting and
// garbage, as these files are user-writable.
std::optional<NRVDictionary> readDictionary(const std::string& path, const fs::PathWalk& walk,
                                            const std::function<std::optional<std::uint32_t>()>& owner) {
    auto file = fs::openRegularFile(path, walk, [&](const fs::ItemAttributes& list) {
        const auto allowed = owner();
        return list.ownerID == 0 || (allowed && list.ownerID == *allowed);
    });
    if (!file) return std::nullopt;
    return dictionaryIn(file->get());
}

// The system's list decides what root's report says of the product, so it
// is a trust input: read only when it and every folder from "/" down to it
// are root's (or this process's user's) and no one else may write them. A
// system root named by a variable a sudo kept can be a tree a user made, and
// a list of root's they moved or linked into it would speak for the product.
std::optional<NRVDictionary> readSystemList(const std::string& name) {
    const std::string path = platform::resolveSystemPath(kPreferences + std::string(name));
    platform::Error why;
    auto file = fs::openTrustedItem(path, fs::TrustedItemKind::File, &why);
    if (!file) {
        if (why.code != ENOENT) NRVDefaultLog().error("WCK: " + name + " is not read: " + why.description);
        return std::nullopt;
    }
    return dictionaryIn(file->get());
}

// The user's list: below the home, the home owner's or root's; as a process
// of an ordinary user, that user's or root's.
std::optional<NRVDictionary> readUserList(const std::string& name) {
    const std::string home = fs::standardizePath(platform::homeDirectory());
    std::optional<std::uint32_t> homeOwner;
    // Only a home of root's, ours or the user's who started the run (never
    // another user's that a kept HOME names); the walk judges the home
    // first, as it opened it, and its owner is the one whose lists these are.
    fs::PathWalk walk = platform::homeWalk();
    walk.checkFolder = [&, homeRule = walk.checkFolder](const std::string& folder, const fs::ItemAttributes& attributes,
                                                        platform::Error* why) {
        if (!homeRule(folder, attributes, why)) return false;
        if (folder == home) homeOwner = attributes.ownerID;
        return true;
    };
    const std::uint32_t self = platform::process::effectiveUserID();
    return readDictionary(fs::appendingPathComponent(home, kPreferences + std::string(name)), walk,
                          [&]() -> std::optional<std::uint32_t> { return self == 0 ? homeOwner : self; });
}

const NRVDictionary* listOrNull(const std::optional<NRVDictionary>& d) { return d ? &*d : nullptr; }

}  // namespace

std::optional<NRVDictionary> WCKSnapshotGenerator::loadPlist(const std::string& name) {
    if (auto system = readSystemList(name)) return system;
    return readUserList(name);
}

std::optional<NRVDictionary> WCKSnapshotGenerator::loadPlwPlist() {
    const auto system = readSystemList(kPlwName);
    const auto user = readUserList(kPlwName);
    if (!system && !user) return std::nullopt;

    NRVDictionary base = system ? *system : *user;
    for (const char* key : {"InstalledFeatures", "InstallerProcessedFeatures"}) {
        if (!stringArray(lookup(listOrNull(system), key)).empty()) continue;
        const NRVValue* userValue = lookup(listOrNull(user), key);
        if (!stringArray(userValue).empty()) base.set(key, *userValue);
    }
    if (!base.contains("LastUpdateEventData")) {
        if (const NRVValue* userValue = lookup(listOrNull(user), "LastUpdateEventData"))
            base.set("LastUpdateEventData", *userValue);
    }
    return base;
}

WCKSnapshotGenerator::FeatureSet WCKSnapshotGenerator::effectiveFeatureSet(Plist plw) {
    const auto installed = stringArray(lookup(plw, "InstalledFeatures"));
    FeatureSet features(installed.begin(), installed.end());
    if (!features.empty()) {
        NRVDefaultLog().debug("WCK: using InstalledFeatures (" + std::to_string(features.size()) + " features)");
        return features;
    }
    const auto processed = stringArray(lookup(plw, "InstallerProcessedFeatures"));
    features = FeatureSet(processed.begin(), processed.end());
    if (!features.empty()) {
        NRVDefaultLog().info("WCK: InstalledFeatures empty, falling back to InstallerProcessedFeatures (" +
                             std::to_string(features.size()) + " features)");
        return features;
    }
    features = lastUpdateEventFeaturesSet(plw);
    NRVDefaultLog().info("WCK: falling back to LastUpdateEventData.features (" + std::to_string(features.size()) +
                         " features)");
    return features;
}

WCKSnapshotGenerator::FeatureSet WCKSnapshotGenerator::lastUpdateEventFeaturesSet(Plist plw) {
    const auto codes = stringArray(lookup(dictionary(plw, "LastUpdateEventData"), "features"));
    return FeatureSet(codes.begin(), codes.end());
}

std::vector<std::string> WCKSnapshotGenerator::stringArray(const NRVValue* value) {
    std::vector<std::string> texts;
    const NRVArray* array = value ? value->asArray() : nullptr;
    if (!array) return texts;
    for (const NRVValue& element : *array)
        if (const std::string* s = element.asString()) texts.push_back(*s);
    return texts;
}

std::optional<bool> WCKSnapshotGenerator::plistBool(const NRVValue* value) {
    if (!value) return std::nullopt;
    if (const bool* b = value->asBool()) return *b;
    if (const std::int64_t* i = value->asInteger()) return *i == 1;
    return std::nullopt;
}

std::optional<std::int64_t> WCKSnapshotGenerator::intFromPlist(const NRVValue* value) {
    if (!value) return std::nullopt;
    if (const std::int64_t* i = value->asInteger()) return *i;
    if (const bool* b = value->asBool()) return *b ? 1 : 0;
    if (const double* r = value->asReal()) {
        // A stored NaN, infinity or huge real has no integer value; converting
        // it anyway is undefined behaviour.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (!std::isfinite(*r) || *r < -kTwoTo63 || *r >= kTwoTo63) return std::nullopt;
        return static_cast<std::int64_t>(*r);
    }
    return std::nullopt;
}
