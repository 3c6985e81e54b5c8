#include "SapServerProxy.h"

void SapServerProxy::createServiceLink(const std::string& address, Completion<util::Status> done) {
    sendMethodCall("createServiceLink", std::move(done), address);
}

void SapServerProxy::disconnectServiceLink(Completion<util::Status> done) {
    sendMethodCall("disconnectServiceLink", std::move(done));
}

void SapServerProxy::disableSniffMode(bool disable, Completion<util::Status> done) {
    sendMethodCall("disableSniffMode", std::move(done), disable);
}
