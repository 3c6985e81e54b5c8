/*
 * Builds, copies and prints one call entry; clone hands out an independent copy, and toString
 * writes the fields in the order in which they are serialised.
 */
#include "hf/CallListItem.h"

namespace hf {

CallListItem::CallListItem(unsigned char index, unsigned char dir, CallStatus state, CallMode mode,
                           unsigned char multiparty, const std::string& number, unsigned char type,
                           const std::string& alpha, unsigned char huIndex, unsigned char service)
    : index(index),
      dir(dir),
      state(state),
      mode(mode),
      multiparty(multiparty),
      number(number),
      type(type),
      alpha(alpha),
      huIndex(huIndex),
      service(service) {}

std::shared_ptr<CallListItem> CallListItem::clone() const {
    return std::make_shared<CallListItem>(*this);
}

std::string CallListItem::toString() const {
    // Adds the closing bracket itself, so callers write only the opening one: 3 gives "3]".
    // to_string promotes the byte to int and prints a number, not a character.
    auto num = [](unsigned char v) { return std::to_string(v) + "]"; };
    return "index[" + num(index) + ",dir[" + num(dir) + ",state[" + hf::toString(state) + "],mode[" +
           hf::toString(mode) + "],multip[" + num(multiparty) + ",number[" + number + "],type[" + num(type) +
           ",alpha[" + alpha + "],huIndex[" + num(huIndex) + ",service[" + num(service);
}

}  // namespace hf
