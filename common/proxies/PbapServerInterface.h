// A phonebook source: dovrel for the phone, kelvane for the SIM and the modem's call lists.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Event.h"
#include "PbapRecords.h"
#include "PbapTypes.h"
#include "SocketPaths.h"
#include "Status.h"
#include "tarn/armi/Completion.h"

class PbapServerInterface {
public:
    static constexpr const char* interfaceName = "PbapServerInterface";
    static constexpr const char* phoneServiceSocketPath = proxies::kPhonePbapServerSocketPath;
    static constexpr const char* nadServiceSocketPath = proxies::kNadPbapServerSocketPath;

    using FeaturesResult =
        std::tuple<util::Status, std::uint16_t, std::vector<pbap::Phonebook>, std::vector<pbap::SuppFeature>>;
    // Folder, set-path flags, reset.
    using SetPhonebookArgs = std::tuple<std::string, std::vector<pbap::SetPbFlag>, bool>;
    using SetPhonebookResult = std::tuple<util::Status, pbap::EventId, pbap::OperId>;
    // Name, filter, format.
    using VcardEntryArgs = std::tuple<std::string, std::vector<pbap::VcardSelectorBit>, pbap::VcardFormat>;

    template <class R>
    using Completion = tarn::armi::Completion<R>;

    virtual ~PbapServerInterface() = default;

    virtual void createServiceLink(const std::string& address, Completion<util::Status> done) = 0;
    virtual void disconnectServiceLink(Completion<util::Status> done) = 0;
    virtual void getProfileFeatures(Completion<FeaturesResult> done) = 0;
    virtual void setPhonebook(const SetPhonebookArgs& args, Completion<SetPhonebookResult> done) = 0;
    virtual void pullPhonebook(const pbap::PullPbParams& params, Completion<util::Status> done) = 0;
    virtual void pullVcardListing(const pbap::PullVcardListingParams& params,
                                  Completion<util::Status> done) = 0;
    virtual void pullVcardEntry(const VcardEntryArgs& args, Completion<util::Status> done) = 0;
    virtual void continueOper(Completion<util::Status> done) = 0;
    virtual void abortOper(Completion<util::Status> done) = 0;
    virtual void areCalllistsReady(Completion<bool> done) = 0;
    virtual void isPhonebookReady(Completion<bool> done) = 0;
};
