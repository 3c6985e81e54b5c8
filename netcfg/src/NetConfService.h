#pragma once

#include "proxies/NetConfServiceBase.h"

// Server of NetConfInterface: addresses of the modem's data interface usb0.
class NetConfService : public NetConfServiceBase {
public:
    using NetConfServiceBase::NetConfServiceBase;
    ~NetConfService() override = default;

    // Brings usb0 down; called once by the activation.
    bool initialize();

    void setUp(NetProtocolType type, const std::string& ip, const std::string& mask,
               const std::string& gateway, const std::string& ptp, tarn::armi::Completion<int> done) override;
    void shutDown(NetProtocolType type, tarn::armi::Completion<> done) override;

    void onConnectionError(tarn::armi::Transport& t, const tarn::armi::ErrorCode& ec) override;
    void onConnected(tarn::armi::Transport& t) override;
    void onAcceptError(const tarn::armi::ErrorCode& ec) override;
};
