#include "PbapServerProxy.h"

void PbapServerProxy::createServiceLink(const std::string& address, Completion<util::Status> done) {
    sendMethodCall("createServiceLink", std::move(done), address);
}

void PbapServerProxy::disconnectServiceLink(Completion<util::Status> done) {
    sendMethodCall("disconnectServiceLink", std::move(done));
}

void PbapServerProxy::getProfileFeatures(Completion<FeaturesResult> done) {
    sendMethodCall("getProfileFeatures", std::move(done));
}

void PbapServerProxy::setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) {
    sendMethodCall("setPhonebook", std::move(done), args);
}

void PbapServerProxy::pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) {
    sendMethodCall("pullPhonebook", std::move(done), params);
}

void PbapServerProxy::pullVcardListing(const pbap::PullVcardListingParams& params,
                                       Completion<util::Status> done) {
    sendMethodCall("pullVcardListing", std::move(done), params);
}

void PbapServerProxy::pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) {
    sendMethodCall("pullVcardEntry", std::move(done), args);
}

void PbapServerProxy::continueOper(Completion<util::Status> done) {
    sendMethodCall("continueOper", std::move(done));
}

void PbapServerProxy::abortOper(Completion<util::Status> done) {
    sendMethodCall("abortOper", std::move(done));
}

void PbapServerProxy::areCalllistsReady(Completion<bool> done) {
    sendMethodCall("areCalllistsReady", std::move(done));
}

void PbapServerProxy::isPhonebookReady(Completion<bool> done) {
    sendMethodCall("isPhonebookReady", std::move(done));
}
