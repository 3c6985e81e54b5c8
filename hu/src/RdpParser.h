// The RDP command table: each command line of the head unit becomes an RdpCmdEvent.
#pragma once

#include <memory>
#include <string>

#include "hu/src/ATParser.h"

class RdpParser : public ATParser {
public:
    explicit RdpParser(SppIo& link);

    std::shared_ptr<util::Event> getErrEvent() override;

    // Protocol version of the last accepted AT+I=; "unknown" until then, kept across links.
    static std::string m_rdpVersion;
};
