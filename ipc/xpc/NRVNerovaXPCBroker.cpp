/*
 * Client calls to the broker service. validXPCBrokerWithReply opens a new connection to
 * kBrokerServiceName and holds incoming messages until the peer passes the service identity check.
 * It then sends statusWithReply: and hands the live connection and the returned version string to
 * its reply. postListenerEndpoint, requestListenerEndpointForService and versionWithReply build on
 * that check: each sends one more request, or none, and invalidates the connection once the answer
 * comes. The anonymous helpers turn positional reply Values into optionals, so a short or mistyped
 * reply gives nullopt rather than an error.
 */
#include "ipc/xpc/NRVNerovaXPCBroker.h"

#include <memory>

#include "foundation/NerovaLogger.h"
#include "ipc/xpc/NRVNerovaXPCInterfaceProtocol.h"
#include "ipc/trust/NRVXPCPeerTrust.h"

using platform::xpc::Connection;
using platform::xpc::fullDescription;
using platform::xpc::Value;
using platform::xpc::Values;

namespace {

// Reads element i as a string. An index past the end or a value that is not a string gives
// nullopt, so an empty reply list becomes "no text".
std::optional<std::string> optionalString(const Values& values, std::size_t i) {
    if (i >= values.size()) return std::nullopt;
    const std::string* s = values[i].asString();
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Same rule for endpoints: asking for index 1 of a one-element reply gives nullopt.
std::optional<NRVXPCEndpoint> optionalEndpoint(const Values& values, std::size_t i) {
    if (i >= values.size() || !values[i].endpoint()) return std::nullopt;
    return *values[i].endpoint();
}

// An absent endpoint is sent as a default Value, so the call always carries three arguments.
Value toValue(const std::optional<NRVXPCEndpoint>& e) { return e ? Value(*e) : Value(); }

}  // namespace

void NRVNerovaXPCBroker::validXPCBrokerWithReply(ValidReply reply) {
    NRVXPCConnectionRef connection = Connection::createForService(kBrokerServiceName);
    connection->setRemoteInterface(NRVNerovaXPCInterfaceProtocol());
    // Nothing the process reached sends is decoded before it was checked:
    // its identity is known once connected, so the check comes first.
    connection->holdInputUntilPeerChecked();
    connection->resume();
    // The trust check runs as a block on the connection's own queue, so this method returns before
    // any of the exchange happens.
    connection->queue()->async([reply, connection] {
        // A broker that was not reached fails the status call below instead.
        if (!connection->isInvalid() && !NRVXPCPeerTrust::isExpectedService(connection, kBrokerServiceName)) {
            // The pid is read for the message before the connection is torn down.
            int pid = connection->processIdentifier();
            connection->invalidate();
            reply(nullptr, std::nullopt, "Invalid codesign detected. (pid: " + std::to_string(pid) + ").");
            return;
        }
        // Releases the input held since resume; only from here on can the status reply be decoded.
        connection->peerChecked();
        // The connection is held by the blocks until the exchange ends; the
        // transport calls exactly one of them.
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [reply, weak = std::weak_ptr<Connection>(connection)](const platform::Error& error) {
                // Weak capture: the error block does not keep the connection alive, while the
                // success block below holds it strongly until it runs.
                if (auto c = weak.lock()) c->invalidate();
                reply(nullptr, std::nullopt,
                      "Remote proxy error for selector 'statusWithReply:': " + fullDescription(error));
            });
        // On success the live connection goes to the caller, who must invalidate it; index 0 of
        // the reply is taken as the version.
        proxy->call("statusWithReply:", {}, [reply, connection](const Values& values) {
            reply(connection, optionalString(values, 0), std::nullopt);
        });
    });
}

void NRVNerovaXPCBroker::postListenerEndpoint(const std::optional<NRVXPCEndpoint>& endpoint,
                                              const std::optional<NRVXPCEndpoint>& controlEndpoint,
                                              const std::string& service, PostReply reply) {
    // [=] copies both endpoints, the service and reply into the block, because the check finishes
    // after this call has returned.
    validXPCBrokerWithReply([=](NRVXPCConnectionRef connection, std::optional<std::string>,
                                std::optional<std::string> error) {
        // A null connection means the check or the status call failed, and the error text is
        // passed on unchanged.
        if (!connection) {
            reply(error);
            return;
        }
        auto proxy = connection->remoteObjectProxyWithErrorHandler([reply, connection](const platform::Error& e) {
            connection->invalidate();
            reply("Remote proxy error: " + fullDescription(e));
        });
        proxy->call("registerXPCListenerEndpoint:controlListenerEndpoint:forService:withReply:",
                    {toValue(endpoint), toValue(controlEndpoint), Value(service)},
                    [reply, connection](const Values& values) {
                        // The broker connection is closed before reply runs, whatever the caller
                        // does next; index 0 carries the broker's error text, if any.
                        connection->invalidate();
                        reply(optionalString(values, 0));
                    });
    });
}

void NRVNerovaXPCBroker::requestListenerEndpointForService(const std::string& service, RequestReply reply) {
    validXPCBrokerWithReply([=](NRVXPCConnectionRef connection, std::optional<std::string>,
                                std::optional<std::string> error) {
        if (!connection) {
            reply(std::nullopt, std::nullopt, error);
            return;
        }
        auto proxy = connection->remoteObjectProxyWithErrorHandler([reply, connection](const platform::Error& e) {
            connection->invalidate();
            reply(std::nullopt, std::nullopt, "Remote proxy error: " + fullDescription(e));
        });
        proxy->call("xpcListenerEndpointForService:withReply:", {Value(service)},
                    [reply, connection](const Values& values) {
                        connection->invalidate();
                        // Reply positions are 0 for the service endpoint, 1 for the control
                        // endpoint and 2 for the error text; each missing or mistyped position
                        // arrives as nullopt.
                        reply(optionalEndpoint(values, 0), optionalEndpoint(values, 1), optionalString(values, 2));
                    });
    });
}

void NRVNerovaXPCBroker::versionWithReply(VersionReply reply) {
    validXPCBrokerWithReply([reply](NRVXPCConnectionRef connection, std::optional<std::string> version,
                                    std::optional<std::string> error) {
        if (connection) {
            // Handlers are cleared before invalidate, so closing this connection triggers no
            // interruption or invalidation callback.
            connection->setInterruptionHandler(nullptr);
            connection->setInvalidationHandler(nullptr);
            connection->invalidate();
        }
        reply(version, error);
    });
}

// Server-side counterpart: when registering the service name fails, it logs the platform error and
// returns a null listener.
NRVXPCListenerRef NRVNerovaXPCBroker::createListenerForBrokerService() {
    platform::Error error;
    NRVXPCListenerRef listener = platform::xpc::Listener::forService(kBrokerServiceName, &error);
    if (!listener) NerovaLogger::xpc().error(error.description);
    return listener;
}
