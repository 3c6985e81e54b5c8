// A diagnosis result the handset sends over RHP: its service, its result, a data value (the key
// of a key test) and a trouble code.
#pragma once

#include <cstdint>
#include <string>

#include "hu/src/RhpParam.h"

class RhpDiagServiceResult {
public:
    RhpDiagServiceResult() = default;
    RhpDiagServiceResult(int service, int result, int dataValue, int dtc = RhpParam::dtcNotSet)
        : diagService(static_cast<RhpParam::DiagService>(service)),
          diagResult(static_cast<RhpParam::DiagServiceResult>(result)),
          diagDataValue(static_cast<uint8_t>(dataValue)),
          dtc(static_cast<RhpParam::DiagTroubleCode>(dtc)) {}

    int getDiagService() const { return diagService; }
    int getDiagResult() const { return diagResult; }
    int getDiagDataValue() const { return diagDataValue; }
    int getDtc() const { return dtc; }
    // The data value is written as one raw byte.
    std::string toString() const {
        return "diagService[" + std::to_string(diagService) + "] diagResult[" + std::to_string(diagResult) +
               "] dtc[" + std::to_string(dtc) + "] value[" +
               std::string(1, static_cast<char>(diagDataValue)) + "] ";
    }

    RhpParam::DiagService diagService = RhpParam::noService;
    RhpParam::DiagServiceResult diagResult = RhpParam::noResult;
    uint8_t diagDataValue = 0;
    RhpParam::DiagTroubleCode dtc = RhpParam::dtcNotSet;
};
