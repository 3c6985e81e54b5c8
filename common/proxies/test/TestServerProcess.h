#pragma once

#include <gtest/gtest.h>

#include "testing/DaemonProcess.h"
#include "testing/TestRoot.h"

namespace armitest {

// The test server program (armi_test_server) as a child process.
class TestServerProcess : public testkit::DaemonProcess {
public:
    // Starts it and waits for its "ready" line.
    void start() {
        ASSERT_TRUE(DaemonProcess::start(testkit::binary("common/proxies/armi_test_server"))) << output();
        ASSERT_TRUE(waitForOutput("ready\n")) << "server did not start: " << output();
    }
};

}  // namespace armitest
