#include "foundation/NRVProductInfo.h"

#include <atomic>

#include "platform/fs/TrustedItem.h"
#include "platform/plist/PropertyList.h"
#include "platform/system/SystemEnvironment.h"

namespace {

constexpr const char* kAutoUpdatePlist = "/Library/Nerova Anti-Virus/plw.plist";
constexpr const char* kProductInfoPlist = "/Library/Nerova Anti-Virus/product-info.plist";

// The product's own lists decide which catalogue a run collects: they are
// trust inputs, read only when they and every folder above them are root's
// (or ours) and writable by no one else, as a system root named by a
// variable a sudo kept can be a tree a user made.
std::optional<NRVValue> readProductList(const char* path) {
    auto fd = platform::fs::openTrustedItem(platform::resolveSystemPath(path), platform::fs::TrustedItemKind::File);
    if (!fd) return std::nullopt;
    return platform::plist::readDescriptor(fd->get());
}

// -1 unknown, 0 no, 1 yes. Atomic so that concurrent first calls are not a race.
std::atomic<int> cachedIsNerovaHome{-1};

}  // namespace

bool NRVProductInfo::isHomeEdition() {
    auto list = readProductList(kAutoUpdatePlist);
    if (!list) return false;
    const NRVValue* guids = (*list)["GUIDs"];
    if (!guids || !guids->asArray()) return false;
    for (const NRVValue& guid : *guids->asArray())
        if (const std::string* s = guid.asString(); s && *s == kHomeAutoUpdateGUID) return true;
    return false;
}

bool NRVProductInfo::isNerovaHome() {
    int cached = cachedIsNerovaHome.load();
    if (cached >= 0) return cached == 1;
    bool home = false;
    if (auto info = readProductList(kProductInfoPlist)) {
        const NRVValue* product = (*info)["Product"];
        home = product && product->asString() && *product->asString() == kHomeProductGUID;
    }
    cachedIsNerovaHome.store(home ? 1 : 0);
    return home;
}

void NRVProductInfo::resetIsNerovaHomeTo(std::optional<bool> value) {
    cachedIsNerovaHome.store(value ? (*value ? 1 : 0) : -1);
}

bool NRVProductInfoIsNerovaHome() { return NRVProductInfo::isNerovaHome(); }
