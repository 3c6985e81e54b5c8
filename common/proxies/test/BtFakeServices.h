// Minimal fake services of the Bluetooth telephony interfaces for tests: every method
// is recorded by name and answered at once with the default result; a test overrides
// the methods whose results it checks.
#pragma once

#include "AnsweringService.h"
#include "HfAudioGatewayServiceBase.h"
#include "MapServerServiceBase.h"
#include "PbapServerServiceBase.h"
#include "PhoneAdapterServiceBase.h"
#include "PhoneAudioServiceBase.h"
#include "SapServerServiceBase.h"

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
