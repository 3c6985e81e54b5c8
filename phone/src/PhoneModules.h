// The profile servers of dovrel. Those that later work fills in serve their interface and answer
// every call with an error, and their start-up steps succeed.
#pragma once

#include <asio/io_service.hpp>

#include "phone/src/BtAdapter.h"
#include "phone/src/HfProxyAudioGateway.h"
#include "phone/src/MapProxyServer.h"
#include "phone/src/PbapProxyServer.h"
#include "phone/src/PhoneAudioService.h"
#include "phone/src/SapProxyServer.h"
