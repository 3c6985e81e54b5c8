// The RHP command table: each command line of the handset becomes an RhpCmdEvent.
#pragma once

#include <memory>
#include <string>

#include "hu/src/ATParser.h"

class RhpParser : public ATParser {
public:
    explicit RhpParser(SppIo& link);

    std::shared_ptr<util::Event> getErrEvent() override;

    // Protocol version of the last accepted AT+I=; "unknown" until then.
    static std::string m_rhpVersion;
};
