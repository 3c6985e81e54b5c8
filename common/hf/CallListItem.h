// One entry of a gateway's current-calls list.
#pragma once

#include <memory>
#include <string>

#include <cereal/types/string.hpp>

#include "hf/HfLink.h"
#include "hf/HfTypes.h"

namespace hf {

class CallListItem {
public:
    CallListItem() = default;
    CallListItem(unsigned char index, unsigned char dir, CallStatus state, CallMode mode,
                 unsigned char multiparty, const std::string& number, unsigned char type,
                 const std::string& alpha, unsigned char huIndex, unsigned char service);
    CallListItem(const CallListItem&) = default;
    CallListItem& operator=(const CallListItem&) = default;
    virtual ~CallListItem() = default;

    virtual std::shared_ptr<CallListItem> clone() const;
    std::string toString() const;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(index, dir, state, mode, multiparty, number, type, alpha, huIndex, service);
    }

    unsigned char index = 0;
    unsigned char dir = 0;  // 0 outgoing, 1 incoming
    CallStatus state = CallStatus::none;
    CallMode mode = CallMode::voice;
    unsigned char multiparty = 0;
    std::string number;
    unsigned char type = 0;  // type-of-address octet
    std::string alpha;
    unsigned char huIndex = 0;  // set by the head-unit side's router only
    unsigned char service = 0;  // 0 phone, 1 modem; set by the router only
};

}  // namespace hf
