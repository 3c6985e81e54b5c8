#pragma once

#include "NetConfInterface.h"
#include "ProxyHelper.h"

// Up to four calls of a method outstanding.
class NetConfProxy : public ProxyHelper<NetConfInterface, 4> {
public:
    using ProxyHelper::ProxyHelper;

    void setUp(NetProtocolType type, const std::string& ip, const std::string& mask,
               const std::string& gateway, const std::string& ptp,
               tarn::armi::Completion<int> done) override {
        sendMethodCall("setUp", std::move(done), type, ip, mask, gateway, ptp);
    }
    void shutDown(NetProtocolType type, tarn::armi::Completion<> done) override {
        sendMethodCall("shutDown", std::move(done), type);
    }
};
