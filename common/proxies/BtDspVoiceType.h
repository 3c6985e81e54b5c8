// The speech type of an audio link travels as BtDspInterface::VoiceType (2 bytes).
#pragma once

#include "bt/BtDspInterface.h"
