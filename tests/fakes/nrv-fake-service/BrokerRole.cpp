// The product's broker: registration and look-up of listener endpoints by
// service name, with its announcements on start and after each registration.
// A name is registered only by a process that may serve it (the user and the
// signature its clients check), so no one else's listeners take a root
// service's place. A registration whose process has ended and whose
// endpoint nobody listens on any more is not handed out but dropped, and its
// service asked once to register again: a look-up never gets endpoints that
// cannot be reached, and look-ups of anyone cost no notice each. (Endpoints another process bound again are handed out: their
// clients' checks refuse them.)
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>

#include "FakeService.h"
#include "ipc/xpc/NRVNerovaXPCInterfaceProtocol.h"
#include "ipc/xpc/NRVNerovaXPCBroker.h"
#include "ipc/trust/NRVXPCPeerTrust.h"
#include "ipc/xpc/NRVXPCNotifications.h"
#include "platform/codesign/TrustPolicy.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/memory/NoDestructor.h"
#include "platform/process/ProcessInfo.h"

namespace fake {

using platform::xpc::Endpoint;
using platform::xpc::ExportedObject;
using platform::xpc::Reply;
using platform::xpc::Value;
using platform::xpc::Values;

namespace {

// Whether a process listens on the anonymous endpoint, as the kernel lists
// its sockets (a listening one is marked as accepting connections). Read,
// not tried: a connection made to find out would reach the service.
bool someoneListens(const Value& endpoint) {
    if (!endpoint.endpoint()) return false;
    const std::string path = "@" + endpoint.endpoint()->name;
    std::ifstream sockets("/proc/net/unix");
    if (!sockets) return true;  // cannot tell: keep handing it out
    constexpr unsigned long kAccepting = 0x10000;
    std::string line;
    std::getline(sockets, line);  // the heading
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, name;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name)) continue;
        if (name == path && (std::stoul(flags, nullptr, 16) & kAccepting)) return true;
    }
    return false;
}

// A name as a reply shows it: at most 128 bytes of it (whole UTF-8
// characters). Any user may send a name of megabytes.
std::string shownName(const std::string& name) {
    constexpr std::size_t kShown = 128;
    if (name.size() <= kShown) return name;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut) + "…";
}

// Whether the peer may serve the name: its user, and but for a per-user
// agent the maker's signature. Judged without a log line of ours: any
// user may send refused registrations as fast as it writes.
bool mayServe(const NRVXPCConnectionRef& connection, const std::string& name) {
    const auto expected = NRVXPCPeerTrust::expectedUserOfService(name, platform::codesign::TrustPolicy::current());
    if (!expected || *expected != connection->effectiveUserIdentifier()) return false;
    return NRVXPCPeerTrust::isPerUserAgentService(name) || NRVXPCPeerTrust::isServiceCode(connection);
}

// How long the kernel's list of sockets, once read for a registration, is
// taken as still true: reading it costs milliseconds when another user
// made thousands of sockets, and look-ups come as fast as anyone sends them.
constexpr std::chrono::seconds kListenersReadEvery{1};

// The notice after a registration, at most once a second per name: a user
// may register its own agent's name as often as it writes, and each notice
// goes to every socket in notify/. One asked for meanwhile is posted when
// the second is over, so the last registration is always announced.
class RegistrationNotices {
public:
    static constexpr std::chrono::seconds kInterval{1};

    void announce(const std::string& name) {
        std::chrono::steady_clock::duration wait{};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Name& n = names_[name];
            if (n.waiting) return;
            const auto now = std::chrono::steady_clock::now();
            if (now - n.posted >= kInterval) {
                n.posted = now;
            } else {
                n.waiting = true;
                wait = n.posted + kInterval - now;
            }
        }
        if (wait == std::chrono::steady_clock::duration{}) {
            post(name);
            return;
        }
        platform::dispatch::DispatchQueue::global()->after(
            platform::dispatch::dispatchTime(platform::dispatch::DISPATCH_TIME_NOW,
                                             std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()),
            [this, name] {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    Name& n = names_[name];
                    n.waiting = false;
                    n.posted = std::chrono::steady_clock::now();
                }
                post(name);
            });
    }

private:
    struct Name {
        std::chrono::steady_clock::time_point posted{};
        bool waiting = false;
    };
    static void post(const std::string& name) {
        NRVDictionary info;
        info.set("registeredName", name);
        NRVXPCNotifications::post(NRVXPCNotifications::kRegistered, info);
    }
    std::mutex mutex_;
    std::map<std::string, Name> names_;
};

}  // namespace

int runBroker(const Options& options) {
    struct Registration {
        Value endpoint, control;
        platform::AuditToken registrant;
        // Whether someone listened on the endpoint when last read, and when.
        bool listened = false;
        std::chrono::steady_clock::time_point read{};
    };
    auto mutex = std::make_shared<std::mutex>();
    auto table = std::make_shared<std::map<std::string, Registration>>();
    auto misbehaviour = std::make_shared<Misbehaviour>(options);
    // Never destroyed: a notice may fall due while the process exits.
    static platform::NoDestructor<RegistrationNotices> notices;

    // One object per connection: a registration is judged by who sent it.
    // (The connection holds its object; it lets it go when it closes.)
    auto makeObject = [=](const NRVXPCConnectionRef& connection) {
        auto object = std::make_shared<ExportedObject>();
        object->on("statusWithReply:", [misbehaviour](const Values&, const Reply& reply) {
            misbehaviour->handle(reply, [](const Reply& r) { r({Value("1.5")}); });
        });
        object->on(
            "registerXPCListenerEndpoint:controlListenerEndpoint:forService:withReply:",
            [=](const Values& a, const Reply& reply) {
                std::string name = *a[2].asString();
                misbehaviour->handle(reply, [=](const Reply& r) {
                    if (options.reply == false) {
                        r({Value("The broker refuses registrations.")});
                        return;
                    }
                    if (!mayServe(connection, name)) {
                        r({Value("The process " + std::to_string(connection->processIdentifier()) +
                                 " may not serve '" + shownName(name) + "'.")});
                        return;
                    }
                    {
                        std::lock_guard<std::mutex> lock(*mutex);
                        (*table)[name] = Registration{a[0], a[1], connection->auditToken()};
                    }
                    r({Value()});
                    notices->announce(name);
                });
            });
        object->on("xpcListenerEndpointForService:withReply:", [=](const Values& a, const Reply& reply) {
            std::string name = *a[0].asString();
            misbehaviour->handle(reply, [=](const Reply& r) {
                const auto now = std::chrono::steady_clock::now();
                std::optional<Registration> found;
                {
                    std::lock_guard<std::mutex> lock(*mutex);
                    if (auto it = table->find(name); it != table->end()) found = it->second;
                }
                // Read outside the lock, so that no look-up waits for another's.
                bool live = found && platform::process::isAuditTokenCurrent(found->registrant);
                if (found && !live) {
                    live = now - found->read < kListenersReadEvery ? found->listened : someoneListens(found->endpoint);
                    found->listened = live;
                    found->read = now;
                }
                bool ended = false;
                {
                    std::lock_guard<std::mutex> lock(*mutex);
                    auto it = table->find(name);
                    // Unless a registration came meanwhile: an ended one is
                    // dropped, so that its service is asked once to register
                    // again, not once per look-up of anyone.
                    if (found && it != table->end() && it->second.registrant == found->registrant &&
                        it->second.endpoint == found->endpoint) {
                        if (live) {
                            it->second.listened = found->listened;
                            it->second.read = found->read;
                        } else {
                            table->erase(it);
                            ended = true;
                        }
                    }
                }
                if (live) {
                    r({found->endpoint, found->control, Value()});
                    return;
                }
                r({Value(), Value(), Value("No listener endpoint is registered for the service '" + shownName(name) + "'.")});
                if (ended) {
                    NRVDictionary request;
                    request.set("requestName", name);
                    NRVXPCNotifications::post(NRVXPCNotifications::kRegistration, request);
                }
            });
        });
        return object;
    };

    NRVXPCListenerRef listener = NRVNerovaXPCBroker::createListenerForBrokerService();
    if (!listener) {
        std::cerr << "nrv-fake-service: cannot listen as the broker\n";
        return 1;
    }
    listener->setDelegate([makeObject](const NRVXPCConnectionRef& c) {
        c->setExportedInterface(NRVNerovaXPCInterfaceProtocol());
        c->setExportedObject(makeObject(c));
        c->resume();
        return true;
    });
    listener->resume();
    NRVXPCNotifications::post(NRVXPCNotifications::kServerDidStart, NRVDictionary());
    announceReady();
    int status = waitForTermination();
    listener->invalidate();
    return status;
}

}  // namespace fake
