// A phonebook source: dovrel for the phone, kelvane for the SIM and the modem's call lists.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "hf/pbap/PbapRecords.h"
#include "hf/pbap/PbapTypes.h"
#include "proxies/SocketPaths.h"
#include "tarn/armi/Completion.h"
#include "tarn/armi/Interface.h"
#include "util/Status.h"
#include "util/event/Event.h"

// Each entry gives a method name and its parenthesised parameters, so the commas inside do not
// split the macro argument. The pull methods complete with a status only; the phonebook data is
// not part of that answer. Folder or entry arguments are bundled in one tuple.
#define TARN_PBAP_SERVER_METHODS(M)                                                                  \
    M(createServiceLink, (const std::string& address, Completion<util::Status> done))                \
    M(disconnectServiceLink, (Completion<util::Status> done))                                        \
    M(getProfileFeatures, (Completion<FeaturesResult> done))                                         \
    M(setPhonebook, (const SetPhonebookArgs& args, Completion<SetPhonebookResult> done))             \
    M(pullPhonebook, (const pbap::PullPbParams& params, Completion<util::Status> done))              \
    M(pullVcardListing, (const pbap::PullVcardListingParams& params, Completion<util::Status> done)) \
    M(pullVcardEntry, (const VcardEntryArgs& args, Completion<util::Status> done))                   \
    M(continueOper, (Completion<util::Status> done))                                                 \
    M(abortOper, (Completion<util::Status> done))                                                    \
    M(areCalllistsReady, (Completion<bool> done))                                                    \
    M(isPhonebookReady, (Completion<bool> done))

// The result and argument aliases must be declared before the method list is expanded, since its
// entries use them unqualified.
class PbapServerInterface {
public:
    static constexpr const char* interfaceName = "PbapServerInterface";
    // There is no single socketPath as in NetConfInterface: two services offer the same methods,
    // and a client picks the phonebook source by picking the path.
    static constexpr const char* phoneServiceSocketPath = proxies::kPhonePbapServerSocketPath;
    static constexpr const char* nadServiceSocketPath = proxies::kNadPbapServerSocketPath;

    using FeaturesResult =
        std::tuple<util::Status, std::uint16_t, std::vector<pbap::Phonebook>, std::vector<pbap::SuppFeature>>;
    // Folder, set-path flags, reset.
    using SetPhonebookArgs = std::tuple<std::string, std::vector<pbap::SetPbFlag>, bool>;
    using SetPhonebookResult = std::tuple<util::Status, pbap::EventId, pbap::OperId>;
    // Name, filter, format.
    using VcardEntryArgs = std::tuple<std::string, std::vector<pbap::VcardSelectorBit>, pbap::VcardFormat>;

    // Lets the method list write Completion<R> without its namespace.
    template <class R>
    using Completion = tarn::armi::Completion<R>;

    TARN_ARMI_INTERFACE(PbapServerInterface, TARN_PBAP_SERVER_METHODS)
};
