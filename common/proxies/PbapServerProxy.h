// Client stub of the phonebook interface; one call of each method at a time.
#pragma once

#include "PbapServerInterface.h"
#include "ProxyHelper.h"

class PbapServerProxy : public ProxyHelper<PbapServerInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void getProfileFeatures(Completion<FeaturesResult> done) override;
    void setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) override;
    void pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) override;
    void pullVcardListing(const pbap::PullVcardListingParams& params, Completion<util::Status> done) override;
    void pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) override;
    void continueOper(Completion<util::Status> done) override;
    void abortOper(Completion<util::Status> done) override;
    void areCalllistsReady(Completion<bool> done) override;
    void isPhonebookReady(Completion<bool> done) override;
};
