// SAP messages as the SIM Access Profile frames them: a 4-byte header (message id, parameter
// count, 2 reserved) and parameters (id, reserved, 16-bit big-endian length, value padded to a
// multiple of 4 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace btkit {
namespace sap {

struct Parameter {
    uint8_t id = 0;
    std::vector<uint8_t> value;
};

struct Message {
    uint8_t id = 0;
    std::vector<Parameter> parameters;
};

enum class Parse { complete, incomplete, invalid };

// Reads one message from the start of `data`; `used` is its length when complete.
Parse parse(const uint8_t* data, std::size_t size, Message& message, std::size_t& used);
std::vector<uint8_t> encode(const Message& message);
// The value of the first parameter with `id`, or nullptr.
const std::vector<uint8_t>* find(const Message& message, uint8_t id);

}  // namespace sap
}  // namespace btkit
