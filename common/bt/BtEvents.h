// Events of the Bluetooth side: database, inquiry, connections, service discovery,
// call audio and pairing requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bt/BtLink.h"
#include "util/event/ParcelEvent.h"

namespace bt {

// Defines the event ids of the Bluetooth side and one template, BtEvent, that turns an id class, a
// class id and a traits type into a concrete event. The ParcelEvent base gives access to the id
// and the parcels, while the traits give the default id, the class name, the id texts and a
// function that prints the parcels. The aliases near the end tie the parts together, and the class
// id in an alias has to equal the one in its traits' details() signature, or toString() does not
// compile.
class BtDbEvents {
public:
    enum EventId : int32_t { Modified = 0 };
};

class BtInquiryEvents {
public:
    enum EventId : int32_t {
        Cancelled = 0,
        Error = 1,
        RemoteDevice = 2,
        RemoteDeviceName = 3,
        Success = 4,
        Full = 5
    };
};

class ConnectionEvents {
public:
    // The value is written to the wire as a 32-bit number, Disconnected as 1, and it also selects
    // the entry in idTexts. Renumbering would break both.
    enum EventId : int32_t { Connected = 0, Disconnected = 1 };
};

class BtSdpEvents {
public:
    enum EventId : int32_t { Services = 0, Failed = 1 };
};

class AudioEvents {
public:
    enum EventId : int32_t {
        EventIdSelectedCodec = 0,
        EventIdConnectionRequest = 1,
        EventIdConnected = 2,
        EventIdDisconnected = 3,
        EventIdRemFeatures = 4,
        EventIdDisconnectionRequest = 5,
        EventIdUnknown = 6,
    };
};

class PairingReqEvents {
public:
    enum EventId : int32_t { SspPairingReq = 0, LegacyPairingReq = 1 };
};

// One concrete Bluetooth event class; Traits gives its default id and its texts.
template <class Events, unsigned int ClassId, class Traits>
class BtEvent final : public util::ParcelEvent<Events, ClassId> {
    using Base = util::ParcelEvent<Events, ClassId>;

public:
    using typename Base::EventId;

    // The default id stands for no real event: inquiry ids end at 5 and its default is 6, while
    // for audio the default is EventIdUnknown itself.
    BtEvent() : BtEvent(static_cast<EventId>(Traits::defaultId)) {}
    // The default constructor delegates to this one, so both register the class id, after the base
    // has been built.
    explicit BtEvent(EventId id) : Base(id) { this->registerClassId(); }

    // Passing BtEvent as the type keeps the copy's concrete class, and with it its class name and
    // texts. The word "template" is required because the base depends on template parameters.
    std::shared_ptr<util::Event> clone() const override { return this->template cloneAs<BtEvent>(); }
    const char* getClassName() const override { return Traits::className; }
    // An id beyond the end of idTexts gives the fallback: a ConnectionEvent with id 9 prints
    // "Unknown", while its default id 2 still has an entry.
    const char* getEventIdAsStr() const override { return this->idText(Traits::idTexts, Traits::fallback); }
    std::string toString() const override {
        // details() takes the ParcelEvent base, so the traits can be declared without naming
        // BtEvent.
        return std::string("id[") + getEventIdAsStr() + "]" + Traits::details(*this);
    }
};

namespace detail {

template <class E>
using Details = std::string (*)(const E&);

struct BtDbTraits {
    static constexpr int defaultId = 1;
    static constexpr const char* className = "BtDbEvent";
    static const char* const idTexts[1];
    static constexpr const char* fallback = "Unknown";
    static std::string details(const util::ParcelEvent<BtDbEvents, 12>& event);
};
struct BtInquiryTraits {
    static constexpr int defaultId = 6;
    static constexpr const char* className = "BtInquiryEvent";
    static const char* const idTexts[7];
    static constexpr const char* fallback = "Unknown";
    static std::string details(const util::ParcelEvent<BtInquiryEvents, 2>& event);
};
struct ConnectionTraits {
    static constexpr int defaultId = 2;
    static constexpr const char* className = "bt::ConnectionEvent";
    static const char* const idTexts[3];
    static constexpr const char* fallback = "Unknown";
    static std::string details(const util::ParcelEvent<ConnectionEvents, 3>& event);
};
struct BtSdpTraits {
    static constexpr int defaultId = 2;
    static constexpr const char* className = "SdpEvent";
    static const char* const idTexts[3];
    static constexpr const char* fallback = "Unknown";
    static std::string details(const util::ParcelEvent<BtSdpEvents, 4>& event);
};
struct AudioTraits {
    static constexpr int defaultId = 6;
    static constexpr const char* className = "AudioEvent";
    static const char* const idTexts[7];
    static constexpr const char* fallback = "UNKNOWN";
    static std::string details(const util::ParcelEvent<AudioEvents, 7>& event);
};
struct PairingReqTraits {
    static constexpr int defaultId = 2;
    static constexpr const char* className = "PairingReqEvent";
    static const char* const idTexts[2];
    static constexpr const char* fallback = "Unknown";
    static std::string details(const util::ParcelEvent<PairingReqEvents, 6>& event);
};

}  // namespace detail

using BtDbEvent = BtEvent<BtDbEvents, 12, detail::BtDbTraits>;
using BtInquiryEvent = BtEvent<BtInquiryEvents, 2, detail::BtInquiryTraits>;
using ConnectionEvent = BtEvent<ConnectionEvents, 3, detail::ConnectionTraits>;
using BtSdpEvent = BtEvent<BtSdpEvents, 4, detail::BtSdpTraits>;
using AudioEvent = BtEvent<AudioEvents, 7, detail::AudioTraits>;
using PairingReqEvent = BtEvent<PairingReqEvents, 6, detail::PairingReqTraits>;

// Declarations are enough for the function below. The fixed uint8_t base lets the enums be named
// without their values and must agree with their definitions.
class BtAddress;
enum class BtProfile : uint8_t;
enum class RemoteDeviceType : uint8_t;

// A link event of one profile with its address, status, error code and device type.
ConnectionEvent makeConnectionEvent(ConnectionEvents::EventId id, const BtAddress& address,
                                    unsigned long status, uint8_t errCode, BtProfile profile,
                                    RemoteDeviceType type);

}  // namespace bt
