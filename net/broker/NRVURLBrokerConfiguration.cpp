/*
 * Describes how a URL broker reaches the network: through the system or default settings, with no
 * proxy, or through a custom or message-relay proxy with host, port and optional credentials. The
 * factories create a configuration; proxy configurations are rejected when host or port is
 * missing. A configuration can be turned into a proxy dictionary, a report dictionary with the
 * password masked, an escaped one-line description, or a keyed archive wrapped with a class name.
 * Decoding rejects any field of the wrong kind. The stock HTTPS challenge handler accepts a server
 * only when its chain verifies against the system keychain's root CAs alone.
 */
#include "net/broker/NRVURLBrokerConfiguration.h"

#include <limits>

#include "foundation/NSDictionaryExtensions.h"
#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVKeyedArchive.h"
#include "ipc/keychain/NRVSystemKeychain.h"
#include "net/broker/NRVProxyDictionaryKeys.h"
#include "platform/text/OutsideText.h"

namespace {

NRVURLBrokerConfigurationRef withProxy(std::uint64_t type, const std::optional<std::string>& host, std::uint64_t port,
                                       std::optional<std::string> username, std::optional<std::string> password) {
    // Returns nullptr, not a half-filled configuration, when the host is absent or empty or the
    // port is 0.
    if (!host || host->empty() || port == 0) return nullptr;
    auto c = NRVURLBrokerConfiguration::initWithType(type);
    c->setProxyHostname(*host);
    c->setProxyPort(port);
    c->setProxyUsername(std::move(username));
    c->setProxyPassword(std::move(password));
    return c;
}

NRVValue number(std::uint64_t v) {
    // Archives and property lists carry signed integers.
    return NRVValue(static_cast<long long>(v > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                                               ? std::numeric_limits<long long>::max()
                                               : v));
}

// false when the key holds something other than a string.
bool decodeString(const NRVDictionary& coder, const char* key, std::optional<std::string>& out) {
    const NRVValue* v = coder.find(key);
    // A missing key is not an error: the field keeps the value it already had.
    if (!v) return true;
    const std::string* s = v->asString();
    if (!s) return false;
    out = *s;
    return true;
}

bool decodeUnsigned(const NRVDictionary& coder, const char* key, std::uint64_t& out) {
    const NRVValue* v = coder.find(key);
    if (!v) return true;
    const std::int64_t* i = v->asInteger();
    // Negative numbers are refused because the fields are unsigned.
    if (!i || *i < 0) return false;
    out = static_cast<std::uint64_t>(*i);
    return true;
}

NRVURLAuthenticationAnswer failed(const std::string& text) {
    NerovaLogger::session().log("HTTPS challenge failed - " + text);
    return NRVURLAuthenticationAnswer::cancel();
}

NRVURLAuthenticationAnswer stockChallengeHandler(const NRVURLAuthenticationChallenge& challenge,
                                                 const NRVURLRequest*) {
    const NRVURLProtectionSpace& space = challenge.protectionSpace;
    if (space.authenticationMethod != NRVURLAuthenticationMethod::kServerTrust)
        return NRVURLAuthenticationAnswer::cancel();
    NerovaLogger::session().log("Received HTTPS challenge during upload");
    if (!space.serverTrust) return failed("Could not obtain SSL transaction state");
    NRVCertificateArray anchors = NRVSystemKeychain::rootCAs();
    if (!anchors || anchors->empty()) return failed("Missing verification certificate(s)");
    space.serverTrust->setAnchorCertificates(std::move(anchors));
    // Only the system root CAs fetched just above may anchor the chain.
    space.serverTrust->setAnchorCertificatesOnly(true);
    NRVTrustResult result = space.serverTrust->evaluate();
    // evaluate returns kUnspecified only when verification passed, so every other result is a
    // failure, logged by its number.
    if (result != NRVTrustResult::kUnspecified)
        return failed("SecTrustResultType: " + std::to_string(static_cast<std::uint32_t>(result)));
    NerovaLogger::session().log("HTTPS challenge passed");
    return NRVURLAuthenticationAnswer::useCredential(NRVURLCredential::credentialForTrust(space.serverTrust));
}

}  // namespace

NRVURLBrokerConfiguration::NRVURLBrokerConfiguration(std::uint64_t type)
    : proxyHostname_(""), proxyUsername_(""), proxyPassword_(""), proxyConfigType_(type) {}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::initWithType(std::uint64_t type) {
    return std::make_shared<NRVURLBrokerConfiguration>(type);
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::systemConfiguration() {
    return initWithType(kSystemConfiguration);
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::defaultConfiguration() {
    return initWithType(kDefaultConfiguration);
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::noProxyConfiguration() {
    return initWithType(kNoProxyConfiguration);
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::customConfigurationWithProxy(
    const std::optional<std::string>& host, std::uint64_t port, std::optional<std::string> username,
    std::optional<std::string> password) {
    return withProxy(kCustomConfiguration, host, port, std::move(username), std::move(password));
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::messageRelayConfigurationWithHostname(
    const std::optional<std::string>& host, std::uint64_t port, std::optional<std::string> username,
    std::optional<std::string> password) {
    return withProxy(kMessageRelayConfiguration, host, port, std::move(username), std::move(password));
}

std::optional<NRVDictionary> NRVURLBrokerConfiguration::proxyConfiguration() const {
    namespace K = NRVProxyDictionaryKeys;
    // No-proxy gives an empty dictionary. System, default and unknown types give nullopt, which is
    // a different answer.
    if (proxyConfigType_ == kNoProxyConfiguration) return NRVDictionary{};
    if (proxyConfigType_ != kCustomConfiguration && proxyConfigType_ != kMessageRelayConfiguration)
        return std::nullopt;
    // An absent hostname becomes a null value under both the HTTP and HTTPS keys.
    NRVValue host = proxyHostname_ ? NRVValue(*proxyHostname_) : NRVValue();
    NRVDictionary d;
    d.set(K::kHTTPEnable, 1);
    d.set(K::kHTTPProxy, host);
    d.set(K::kHTTPPort, number(proxyPort_));
    d.set(K::kHTTPSEnable, 1);
    d.set(K::kHTTPSProxy, host);
    d.set(K::kHTTPSPort, number(proxyPort_));
    return d;
}

NRVDictionary NRVURLBrokerConfiguration::dictionaryForReport() const {
    NRVDictionary d;
    if (proxyHostname_) d.set(kAddressKey, *proxyHostname_);
    d.set(kPortKey, number(proxyPort_));
    if (proxyUsername_) {
        d.set(kUsernameKey, *proxyUsername_);
        // The password itself never appears in the report: a placeholder is shown, and only when a
        // username is present too.
        if (proxyPassword_) d.set(kPasswordKey, "<password>");
    }
    d.set(kProxyConfigKey, number(proxyConfigType_));
    return d;
}

std::string NRVURLBrokerConfiguration::description() const {
    // Log lines quote the description: the names a caller or the settings
    // gave are shown escaped.
    NRVDictionary shown = dictionaryForReport();
    for (const char* key : {kAddressKey, kUsernameKey}) {
        if (const NRVValue* value = shown.find(key); value && value->asString()) {
            shown.set(key, platform::text::escapeOutsideText(*value->asString()));
        }
    }
    return NSDictionaryExtensions::singleLineDescription(shown);
}

void NRVURLBrokerConfiguration::encodeWithCoder(NRVDictionary& coder) const {
    if (proxyHostname_) coder.set(kAddressKey, *proxyHostname_);
    coder.set(kPortKey, number(proxyPort_));
    if (proxyUsername_) coder.set(kUsernameKey, *proxyUsername_);
    if (proxyPassword_) coder.set(kPasswordKey, *proxyPassword_);
    coder.set(kProxyConfigKey, number(proxyConfigType_));
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::initWithCoder(const NRVDictionary& coder) {
    NRVURLBrokerConfigurationRef c(new NRVURLBrokerConfiguration());
    // The first field of the wrong kind rejects the whole record, so a partly decoded
    // configuration is never returned.
    if (!decodeString(coder, kAddressKey, c->proxyHostname_) || !decodeUnsigned(coder, kPortKey, c->proxyPort_) ||
        !decodeString(coder, kUsernameKey, c->proxyUsername_) ||
        !decodeString(coder, kPasswordKey, c->proxyPassword_) ||
        !decodeUnsigned(coder, kProxyConfigKey, c->proxyConfigType_))
        return nullptr;
    return c;
}

NRVData NRVURLBrokerConfiguration::archivedData() const {
    NRVDictionary fields;
    encodeWithCoder(fields);
    NRVDictionary record;
    record.set("$class", kClassName);
    record.set("fields", std::move(fields));
    // When archiving fails, the result is empty data, which unarchivedFromData then rejects.
    return NRVKeyedArchive::archivedDataWithRootObject(NRVValue(std::move(record))).value_or(NRVData{});
}

NRVURLBrokerConfigurationRef NRVURLBrokerConfiguration::unarchivedFromData(const NRVData& data) {
    NRVValue root = NRVKeyedArchive::unarchivedRootObject(data);
    const NRVValue* cls = root["$class"];
    const NRVValue* fields = root["fields"];
    // The record is accepted only when it carries this class's name and a dictionary of fields.
    if (!cls || !cls->asString() || *cls->asString() != kClassName || !fields || !fields->asDictionary())
        return nullptr;
    return initWithCoder(*fields->asDictionary());
}

const NRVURLAuthenticationHandler& NRVURLBrokerConfiguration::defaultHTTPSChallengeHandler() {
    // Built once; every caller receives the same handler object.
    static const NRVURLAuthenticationHandler handler = stockChallengeHandler;
    return handler;
}
