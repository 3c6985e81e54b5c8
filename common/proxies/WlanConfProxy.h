#pragma once

#include "ProxyHelper.h"
#include "WlanConfInterface.h"

class WlanConfProxy : public ProxyHelper<WlanConfInterface, 1> {
public:
    using ProxyHelper::ProxyHelper;
    // Owning, on the interface's socket, named "WlanConf" in the log lines.
    explicit WlanConfProxy(tarn::armi::IoService& io) : ProxyHelper(io, "WlanConf") {}

    void setConnectionParameters(Mode mode, const std::string& ssid, const std::string& psk,
                                 Encryption encryption, const std::string& mac,
                                 tarn::armi::Completion<> done) override {
        sendMethodCall("setConnectionParameters", std::move(done), mode, ssid, psk, encryption, mac);
    }
    void setNetworkParameters(const std::string& ip, const std::string& netmask,
                              tarn::armi::Completion<> done) override {
        sendMethodCall("setNetworkParameters", std::move(done), ip, netmask);
    }
};
