// The profile servers of dovrel. Those that later work fills in serve their interface and answer
// every call with an error, and their start-up steps succeed.
#pragma once

#include <asio/io_service.hpp>

#include "phone/src/BtAdapter.h"
#include "phone/src/HfProxyAudioGateway.h"
#include "phone/src/MapProxyServer.h"
#include "phone/src/PbapProxyServer.h"
#include "phone/src/Placeholder.h"
#include "phone/src/SapProxyServer.h"
#include "proxies/PhoneAudioServiceBase.h"

class PhoneAudioService : public ph::PlaceholderService<PhoneAudioInterface, PhoneAudioServiceBase>,
                          public ph::SingleInstance<PhoneAudioService> {
public:
    explicit PhoneAudioService(tarn::armi::Acceptor& acceptor)
        : Stub(acceptor), SingleInstance("PhoneAudioService") {}
    bool initialize() { return true; }
};
