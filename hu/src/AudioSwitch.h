// Call-audio switch. Placeholder with the final signature until the audio issue builds it.
#pragma once

#include "util/Status.h"

class AudioSwitch {
public:
    bool initialize(util::ConnectionMode mode) {
        m_mode = mode;
        return true;
    }

private:
    util::ConnectionMode m_mode = util::ConnectionMode::phoneAndNad;
};
