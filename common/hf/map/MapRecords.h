// Parameters of message requests and the application parameters received with a response.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <cereal/types/array.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include "hf/map/MapLink.h"
#include "hf/map/MapTypes.h"
#include "util/event/WireValue.h"

namespace map {

// A fixed-size text field: its full byte count on the wire, NUL-terminated text inside.
using TextField = std::array<char, 128>;

// At most 127 characters go into the field; the rest is cut off.
void setText(TextField& field, const std::string& text);
// The text up to the first NUL.
std::string getText(const TextField& field);

// Filter and paging values of one message listing request. Saving and loading are separate
// functions because received data has to be repaired before use, while saving leaves the object as
// it is.
class GetMsgListingParams {
public:
    GetMsgListingParams() = default;
    GetMsgListingParams(const GetMsgListingParams&) = default;
    GetMsgListingParams& operator=(const GetMsgListingParams&) = default;
    virtual ~GetMsgListingParams() = default;
    // Copies the object and hands it out through the base pointer. A subclass that does not
    // override this is cut down to its GetMsgListingParams part.
    virtual std::shared_ptr<GetMsgListingParams> clone() const {
        return std::make_shared<GetMsgListingParams>(*this);
    }

    // Assigning a fresh object takes the defaults from the field initialisers below, so a new
    // field is reset without a change here.
    void clear() { *this = GetMsgListingParams(); }
    std::string toString() const;

    template <class Archive>
    void save(Archive& ar) const {
        // The order is the stored format: load names the same fields in the same order, and a
        // change in one has to be made in the other.
        ar(folderName, maxListCount, listStartOffset, subjectLen, parameterMask, filterMsgType, filterBegin,
           filterEnd, filterReadStatus, filterRecipient, filterOriginator, filterPriority);
    }

    // The text fields end with a NUL whatever was received.
    template <class Archive>
    void load(Archive& ar) {
        ar(folderName, maxListCount, listStartOffset, subjectLen, parameterMask, filterMsgType, filterBegin,
           filterEnd, filterReadStatus, filterRecipient, filterOriginator, filterPriority);
        // folderName carries its own length, so the arrays alone need this. back() is index 127:
        // if 128 bytes arrive without a NUL, the last one is overwritten and 127 characters
        // remain, the same limit that setText keeps.
        for (TextField* field : {&filterBegin, &filterEnd, &filterRecipient, &filterOriginator}) {
            field->back() = '\0';
        }
    }

    std::string folderName;
    std::uint16_t maxListCount = 0;
    std::uint16_t listStartOffset = 0;
    std::uint8_t subjectLen = 0;
    // Holds one flag per element, not a combined number.
    std::vector<MapParameterFlags> parameterMask;
    std::vector<MapMsgTypeFlags> filterMsgType;
    TextField filterBegin{};
    TextField filterEnd{};
    MapReadStatusFlags filterReadStatus = MapReadStatusFlags::none;
    TextField filterRecipient{};
    TextField filterOriginator{};
    MapPriorityFlags filterPriority = MapPriorityFlags::none;
};

class PushMsgParams {
public:
    PushMsgParams() = default;
    PushMsgParams(const PushMsgParams&) = default;
    PushMsgParams& operator=(const PushMsgParams&) = default;
    virtual ~PushMsgParams() = default;
    virtual std::shared_ptr<PushMsgParams> clone() const { return std::make_shared<PushMsgParams>(*this); }

    void clear() { *this = PushMsgParams(); }
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(name, transparent, retry, charset, messageLen);
    }

    std::string name;
    // notIssued (255) keeps an unset value apart from off, which is 0.
    MapTransparentFlags transparent = MapTransparentFlags::notIssued;
    MapRetryFlags retry = MapRetryFlags::notIssued;
    // Starts as invalid because 0 already means native.
    CharsetFlags charset = CharsetFlags::invalid;
    std::uint32_t messageLen = 0;
};

class ClientParamsRx {
public:
    using MseTime = std::array<char, 21>;

    ClientParamsRx() = default;
    ClientParamsRx(const ClientParamsRx&) = default;
    ClientParamsRx& operator=(const ClientParamsRx&) = default;
    virtual ~ClientParamsRx() = default;
    virtual std::shared_ptr<ClientParamsRx> clone() const { return std::make_shared<ClientParamsRx>(*this); }

    void clear() { *this = ClientParamsRx(); }
    std::string toString() const;

    template <class Archive>
    void save(Archive& ar) const {
        // newMessage keeps the same place here as in load, where it is read through
        // util::wireValue.
        ar(name, type, masInstanceId, fractionDeliver, folderListingSize, messageListingSize, newMessage,
           mseTime, mseTimeLen);
    }

    // mseTimeLen never exceeds the field.
    template <class Archive>
    void load(Archive& ar) {
        ar(name, type, masInstanceId, fractionDeliver, folderListingSize, messageListingSize,
           util::wireValue(newMessage), mseTime, mseTimeLen);
        // A received length of 200 becomes 21, so code that takes mseTimeLen bytes from mseTime
        // stays inside the array. No NUL is added to mseTime, so readers have to go by this
        // length.
        if (mseTimeLen > mseTime.size()) {
            mseTimeLen = static_cast<std::uint8_t>(mseTime.size());
        }
    }

    std::string name;
    std::string type;
    std::uint8_t masInstanceId = 0;
    FractionDeliverFlags fractionDeliver = FractionDeliverFlags::notIssued;
    std::uint16_t folderListingSize = 0;
    std::uint16_t messageListingSize = 0;
    bool newMessage = false;
    MseTime mseTime{};
    std::uint8_t mseTimeLen = 0;
};

}  // namespace map
