// Client stub of the SIM access interface; one call of each method at a time.
#pragma once

#include "ProxyHelper.h"
#include "SapServerInterface.h"

class SapServerProxy : public ProxyHelper<SapServerInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;

    void createServiceLink(const std::string& address, Completion<util::Status> done) override;
    void disconnectServiceLink(Completion<util::Status> done) override;
    void disableSniffMode(bool disable, Completion<util::Status> done) override;
};
