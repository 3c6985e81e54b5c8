// Device inquiry and remote-name requests: the kit's search, then two name passes over the kit's
// device list filtered by class of device, and single name requests for the profiles. Kit events
// arrive on the kit's thread; every event of this class is emitted on the event loop.
#pragma once

#include <asio/io_service.hpp>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "bluesdk/btkit.h"
#include "bluesdk/inquiry.h"
#include "bt/BtAddress.h"
#include "util/event/EventEmitter.h"

namespace ph {

class BtInquiry : public util::EventEmitter {
public:
    // Class-of-device filter of an inquiry; 0: no filter.
    using BtCod = uint32_t;

    // Found unpaired devices from which a search ends with Full instead of Success.
    static constexpr unsigned kFullCount = 16;
    // Repetitions of a single name request answered with an empty name.
    static constexpr int kNameRetries = 5;

    explicit BtInquiry(asio::io_service& io);

    BtStatus startInquiry(BtCod filter, BtHandler* handler);
    BtStatus cancelInquiry();
    BtStatus getRemoteName(const bt::BtAddress& address, BtHandler* handler);
    // Kit events of the inquiry family, on the kit's thread.
    void handleEvent(const ::BtEvent* event);

    // Class-of-device tests of the two name passes.
    static bool firstPassAccepts(BtCod filter, uint32_t cod);
    static bool secondPassAccepts(BtCod filter, uint32_t cod);

private:
    enum class Routine { none, firstPass, secondPass, single };

    void pruneDeviceList();
    void logInquiryResult(const ::BtEvent* event);
    void installExtInquiryResponse();
    // Fills the name request for the device and hands it to the kit; a refused request is
    // free again at once.
    BtStatus requestName(const BD_ADDR& address, Routine routine);
    // Common start of both passes; false when the pass must not walk on.
    bool passMayRun();
    void firstPass();
    void secondPass();
    void onFirstPassName(const ::BtEvent* event);
    void onSecondPassName(const ::BtEvent* event);
    void onSingleName(const ::BtEvent* event);
    // The result's device when it is still listed; takes the request back.
    // The name result answers the request this inquiry has outstanding.
    bool isOwnNameResult(const ::BtEvent* event) const;
    BtDeviceContext* takeResult(const ::BtEvent* event, std::string& name);
    void countFound(const BtDeviceContext* device);
    void post(int id, const bt::BtAddress& address = bt::BtAddress(), const std::string& name = std::string(),
              uint32_t cod = 0);

    asio::io_service& m_io;
    // Guards everything below: the loop's requests meet the kit thread's passes.
    std::recursive_mutex m_mutex;
    BtCod m_filter = 0;
    BtHandler* m_handler = nullptr;
    bool m_namePhase = false;
    bool m_cancelRequested = false;
    MeNameRequest m_request{};
    bool m_requestBusy = false;
    Routine m_routine = Routine::none;
    int m_retries = 0;
    unsigned m_found = 0;
    BtDeviceContext* m_position = nullptr;
    // Devices whose name did not come in the first pass.
    std::set<std::string> m_secondPass;  // raw address texts
    uint8_t m_extInquiryResponse[BT_EIR_SIZE]{};
};

}  // namespace ph
