#include "net/session/NRVURLSessionHandler.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "foundation/NRVDispatchExtensions.h"
#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVConfigData.h"
#include "ipc/xpc/NRVXPCClientHelper.h"
#include "net/broker/NRVNetworkSettings.h"
#include "net/session/NRVURLSessionHandlerInternal.h"
#include "net/url/NetworkUtility.h"
#include "platform/net/HostName.h"
#include "platform/text/OutsideText.h"
#include "settings-client/NRVConfigXPCProtocol.h"

namespace {

const NRVLogHandle& sessionLog() { return NerovaLogger::session(); }

}  // namespace

// --- proxy configuration ----------------------------------------------------

namespace {

// One entry of the exceptions list, read as the transfer reads hosts, so
// that an entry the text of the URL merely spells differently ("LOCALHOST",
// "localhost.", "0x7f.1", "::ffff:127.0.0.1", an international name or its
// A-label) still sends it direct. "*" names every host; "*.example.org" the
// same domain as ".example.org"; a name without a leading dot is that host
// and every host in its domain. A port after the host ("host:8080",
// "[::1]:8080") limits the entry to requests on that port; without one it
// holds for all. An IPv6 address may stand without brackets, then without a
// port.
struct ProxyException {
    enum class Kind { kEveryHost, kDomain, kHostAndDomain };
    Kind kind = Kind::kHostAndDomain;
    std::string name;
    int port = 0;  // 0: every port
};

// A name compared as a suffix: in its ASCII form, without a trailing dot.
std::string asciiDomain(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (auto ascii = platform::net::asciiHostName(name)) return *ascii;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
    return name;
}

std::optional<int> portNumber(std::string_view text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    const int port = std::stoi(std::string(text));
    return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

// nullopt for an entry that names no host (empty, or a port that is none).
std::optional<ProxyException> readProxyException(std::string_view text) {
    ProxyException entry;
    std::string host;
    const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            auto port = rest.front() == ':' ? portNumber(rest.substr(1)) : std::nullopt;
            if (!port) return std::nullopt;
            entry.port = *port;
        }
        host = std::string(text.substr(0, close + 1));
    } else if (colons == 1) {
        const std::size_t colon = text.find(':');
        auto port = portNumber(text.substr(colon + 1));
        if (!port) return std::nullopt;
        entry.port = *port;
        host = std::string(text.substr(0, colon));
    } else if (colons > 1) {
        host = "[" + std::string(text) + "]";  // an IPv6 address without brackets
    } else {
        host = std::string(text);
    }
    if (host.empty()) return std::nullopt;
    if (host == "*") {
        entry.kind = ProxyException::Kind::kEveryHost;
        return entry;
    }
    if (host.rfind("*.", 0) == 0 || host.front() == '.') {
        entry.kind = ProxyException::Kind::kDomain;
        entry.name = asciiDomain(host.substr(host.front() == '*' ? 2 : 1));
    } else {
        // Read as the host of a URL, so that an address in any form meets
        // the address the transfer connects to. Text that would make the URL
        // mean another host ("evil@127.0.0.1") is taken as it is written.
        if (host.find_first_of("/?#@\\") == std::string::npos) {
            entry.name = platform::http::transferTargetOfURL("http://" + host + "/").host;
        }
        if (entry.name.empty()) entry.name = asciiDomain(host);
    }
    if (entry.name.empty()) return std::nullopt;
    return entry;
}

bool matchesProxyException(const platform::http::TransferTarget& target, const ProxyException& entry) {
    if (entry.port != 0 && entry.port != target.port) return false;
    if (entry.kind == ProxyException::Kind::kEveryHost) return true;
    if (entry.kind == ProxyException::Kind::kHostAndDomain && target.host == entry.name) return true;
    const std::string& host = target.host;
    const std::string suffix = "." + entry.name;
    return host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// The machine's proxy for a URL, as the system-settings route takes it:
// the HTTPS or HTTP entry by the URL's scheme, none for the hosts and domains
// of the exceptions list.
std::optional<platform::http::ProxyRoute> NRVSystemProxyForURL(const std::string& url) {
    using platform::http::ProxyRoute;
    namespace keys = platform::proxy::keys;
    const NRVDictionary settings = NRVNetworkSettings::currentProxySettings().dictionary;
    ProxyRoute direct{ProxyRoute::Mode::None, "", 0};
    // The scheme as the transfer reads it: "HTTPS:" is https to libcurl.
    const platform::http::TransferTarget target = platform::http::transferTargetOfURL(url);
    const bool secure = target.scheme == "https" || target.scheme == "wss";
    const NRVValue* enable = settings.find(secure ? keys::kHTTPSEnable : keys::kHTTPEnable);
    const NRVValue* host = settings.find(secure ? keys::kHTTPSProxy : keys::kHTTPProxy);
    const NRVValue* port = settings.find(secure ? keys::kHTTPSPort : keys::kHTTPPort);
    if (!enable || !enable->asInteger() || *enable->asInteger() != 1 || !host || !host->asString() || !port ||
        !port->asInteger() || *port->asInteger() <= 0 || *port->asInteger() > 65535) {
        return direct;
    }
    if (const NRVValue* exceptions = settings.find(keys::kExceptionsList);
        exceptions && exceptions->asArray() && !target.host.empty()) {
        for (const NRVValue& entry : *exceptions->asArray()) {
            const std::string* text = entry.asString();
            const auto exception = text ? readProxyException(*text) : std::nullopt;
            if (exception && matchesProxyException(target, *exception)) return direct;
        }
    }
    return ProxyRoute{ProxyRoute::Mode::Explicit, *host->asString(), static_cast<std::uint16_t>(*port->asInteger())};
}

// The proxy an attempt on `session` for `url` goes through: the route's own
// for custom proxies and relays, the machine's for the system route (as the
// engine takes it), none for the direct route.
std::optional<platform::http::ProxyRoute> NRVProxyInUseForSession(const NRVURLSessionRef& session, const std::string& url) {
    using platform::http::ProxyRoute;
    ProxyRoute route = NRVURLSession::routeForConfiguration(session->configuration().get());
    if (route.mode == ProxyRoute::Mode::System) {
        route = NRVSystemProxyForURL(url).value_or(ProxyRoute{ProxyRoute::Mode::None, "", 0});
    }
    if (route.mode != ProxyRoute::Mode::Explicit) return std::nullopt;
    return route;
}

// --- settings ---------------------------------------------------------------

namespace {

// One bounded read of the settings service: the reply's payload (null when
// the setting is not there, or the reply holds no settings record), or
// nullopt when the read failed (no connection, or no reply within 500 ms).
std::optional<NRVValue> readSetting(const std::shared_ptr<NRVXPCClientHelper>& helper, std::int64_t serviceType,
                                    const std::string& key) {
    if (!helper) return std::nullopt;
    struct Outcome {
        std::mutex mutex;
        bool replied = false;
        NRVValue payload;
    };
    auto outcome = std::make_shared<Outcome>();
    auto group = platform::dispatch::DispatchGroup::create();
    auto once = std::make_shared<std::atomic<bool>>(false);
    dispatch_group_safe_enter(group);
    auto proxy = helper->remoteObjectProxyForService(
        NRVURLSessionHandler::kSettingsService, [group, once](const std::string& error) {
            NerovaLogger::session().error(std::string("XPC connection error to ") +
                                          NRVURLSessionHandler::kSettingsService + ". Error: " + error);
            if (!once->exchange(true)) dispatch_group_safe_leave(group);
        });
    if (!proxy) {
        if (!once->exchange(true)) dispatch_group_safe_leave(group);
    } else {
        proxy->call(NRVConfigXPCProtocol::kObjectForServiceType, platform::xpc::Values{serviceType, key},
                    [outcome, group, once](const platform::xpc::Values& values) {
                        NRVValue payload;
                        if (!values.empty()) {
                            if (const platform::xpc::CodedRecord* record = values[0].record();
                                record && record->className == NRVConfigData::kClassName) {
                                if (auto data = NRVConfigData::initWithCoder(record->fields)) payload = data->payload();
                            }
                        }
                        {
                            std::lock_guard<std::mutex> lock(outcome->mutex);
                            outcome->replied = true;
                            outcome->payload = std::move(payload);
                        }
                        if (!once->exchange(true)) dispatch_group_safe_leave(group);
                    });
    }
    // Bounded like every settings call: a service that hangs must not hang
    // the thread that delivers the change notification.
    if (dispatch_group_safe_wait(group, platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                                                         500 * platform::dispatch::NSEC_PER_MSEC)) != 0) {
        NerovaLogger::session().error(std::string("Connection to ") + NRVURLSessionHandler::kSettingsService +
                                      " timed out");
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(outcome->mutex);
    if (!outcome->replied) return std::nullopt;
    return outcome->payload;
}

}  // namespace

void NRVURLSessionHandler::configSettingsChanged(const NRVDictionary* payload) {
    std::optional<std::string> key;
    if (payload) {
        if (const NRVValue* k = payload->find(kSettingsKeyModified); k && k->asString()) key = *k->asString();
    }
    static const char* const kProxyKeys[] = {"ProxyConfiguration", "PrimaryServerProxyURL", "PrimaryServerProxyPort",
                                             "PrimaryServerProxyCredentials"};
    const bool proxyKey = !key || std::find_if(std::begin(kProxyKeys), std::end(kProxyKeys),
                                               [&](const char* k) { return *key == k; }) != std::end(kProxyKeys);
    if (proxyKey) {
        sessionLog().log("configSettingsChanged(): connection setting changed; key = " + key.value_or("<nil>"));
        // A nil reply is an answer: the setting was removed. Only a failed
        // read keeps what was there.
        if (auto value = readSetting(clientHelper_, 2, "ProxyConfiguration")) {
            const bool removed = storeSetting(customProxyConfig_, *value);
            sessionLog().log("configSettingsChanged(): payload: " +
                             std::string(value->isNull() ? "(null)" : value->isDictionary() ? "{...}" : "?"));
            if (!value->isNull() || removed) {
                sessionLog().log("Dictionary changed: scheduling refreshContainers() call...");
                refreshContainers();
            }
        }
    }
    if (!key || *key == "NRVMcsMessageRelaysToUse") {
        sessionLog().log("configSettingsChanged(): msg relay connection setting changed; key = " +
                         key.value_or("<nil>"));
        if (auto value = readSetting(clientHelper_, 1, "NRVMcsMessageRelaysToUse")) {
            const bool removed = storeSetting(messageRelayConfigs_, *value);
            if (!value->isNull() || removed) {
                sessionLog().log("Array changed: scheduling refreshContainers() call...");
                refreshContainers();
            }
        }
    }
}

bool NRVURLSessionHandler::storeSetting(NRVValue& setting, const NRVValue& value) {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    const bool removed = value.isNull() && !setting.isNull();
    setting = value;
    return removed;
}

void NRVURLSessionHandler::configFromBootstrapper(const NRVDictionary& dictionary) {
    if (dictionary.empty()) return;
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        const NRVValue* proxy = dictionary.find("ProxyConfiguration");
        const NRVValue* relays = dictionary.find("NRVMcsMessageRelaysToUse");
        customProxyConfig_ = proxy ? *proxy : NRVValue();
        messageRelayConfigs_ = relays ? *relays : NRVValue();
    }
    refreshContainers();
}

NRVValue NRVURLSessionHandler::messageRelayConfigs() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return messageRelayConfigs_;
}

NRVValue NRVURLSessionHandler::customProxyConfig() const {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return customProxyConfig_;
}

NRVURLSessionHandler::InternalConfiguration NRVURLSessionHandler::internalConfiguration() const {
    NRVValue proxy = customProxyConfig();
    NRVValue relays = messageRelayConfigs();
    InternalConfiguration result;
    std::optional<std::string> user, password;
    if (const NRVDictionary* p = proxy.asDictionary(); p && !p->empty()) {
        auto text = [&](const char* k) -> std::optional<std::string> {
            const NRVValue* v = p->find(k);
            return v && v->asString() ? std::optional<std::string>(*v->asString()) : std::nullopt;
        };
        std::uint64_t port = 0;
        if (const NRVValue* v = p->find("ProxyPort"); v && v->asInteger() && *v->asInteger() > 0) {
            port = static_cast<std::uint64_t>(*v->asInteger());
        }
        user = text("ProxyUserName");
        password = text("ProxyPassword");
        result.customProxyConfiguration =
            NRVURLBrokerConfiguration::customConfigurationWithProxy(text("ProxyURL"), port, user, password);
    }
    if (const NRVArray* list = relays.asArray()) {
        for (const NRVValue& entry : *list) {
            const NRVDictionary* relay = entry.asDictionary();
            if (!relay) continue;
            std::optional<std::string> host;
            if (const NRVValue* v = relay->find("MessageRelayAddress"); v && v->asString()) host = *v->asString();
            std::uint64_t port = 0;
            if (const NRVValue* v = relay->find("MessageRelayPort"); v && v->asInteger() && *v->asInteger() > 0) {
                port = static_cast<std::uint64_t>(*v->asInteger());
            }
            if (auto configuration =
                    NRVURLBrokerConfiguration::messageRelayConfigurationWithHostname(host, port, user, password)) {
                result.messageRelayConfiguration.push_back(configuration);
            }
        }
    }
    return result;
}

void NRVURLSessionHandler::trimMessageRelayFromConfig(const std::string& host) {
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        NRVArray kept;
        if (const NRVArray* list = messageRelayConfigs_.asArray()) {
            for (const NRVValue& entry : *list) {
                const NRVValue* address = entry["MessageRelayAddress"];
                if (address && address->asString() && *address->asString() == host) {
                    sessionLog().log("Trimming message relay from config: " + platform::text::escapeOutsideText(host));
                    continue;
                }
                kept.push_back(entry);
            }
        }
        messageRelayConfigs_ = kept.empty() ? NRVValue() : NRVValue(std::move(kept));
    }
    refreshContainers();
}
