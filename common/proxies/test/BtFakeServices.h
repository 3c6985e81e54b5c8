// Minimal fake services of the Bluetooth telephony interfaces for tests: every method
// is recorded by name and answered at once with the default result; a test overrides
// the methods whose results it checks.
#pragma once

#include "proxies/HfAudioGatewayServiceBase.h"
#include "proxies/MapServerServiceBase.h"
#include "proxies/PbapServerServiceBase.h"
#include "proxies/PhoneAdapterServiceBase.h"
#include "proxies/PhoneAudioServiceBase.h"
#include "proxies/SapServerServiceBase.h"
#include "proxies/test/AnsweringService.h"

namespace bttest {

class FakeHfAudioGateway
    : public proxiestest::AnsweringService<HfAudioGatewayInterface, HfAudioGatewayServiceBase> {
public:
    using Stub::Stub;
};

class FakePhoneAdapter
    : public proxiestest::AnsweringService<PhoneAdapterInterface, PhoneAdapterServiceBase> {
public:
    using Stub::Stub;
};

class FakePhoneAudio : public proxiestest::AnsweringService<PhoneAudioInterface, PhoneAudioServiceBase> {
public:
    using Stub::Stub;
};

class FakeSapServer : public proxiestest::AnsweringService<SapServerInterface, SapServerServiceBase> {
public:
    using Stub::Stub;
};

class FakePbapServer : public proxiestest::AnsweringService<PbapServerInterface, PbapServerServiceBase> {
public:
    using Stub::Stub;
};

class FakeMapServer : public proxiestest::AnsweringService<MapServerInterface, MapServerServiceBase> {
public:
    using Stub::Stub;
};

}  // namespace bttest
