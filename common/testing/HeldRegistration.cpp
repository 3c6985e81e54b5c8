/*
 * Runs a daemon against a fake whose registerProgram never gets an answer, sends SIGTERM once the
 * call has arrived or the wait for it has run out, and collects exit status and output.
 */
#include "testing/HeldRegistration.h"

#include <signal.h>

#include "proxies/VigiluxInterface.h"
#include "testing/FakeService.h"
#include "testing/LoopThread.h"

namespace testkit {

StopDuringRegistration stopDuringRegistration(const std::string& program,
                                              const std::vector<std::string>& args, const Env& env) {
    LoopThread loop;
    // Locals are destroyed in reverse order: the daemon object first, then the fake, and last the
    // loop the fake was built on.
    FakeService<tarn::vigilux::VigiluxInterface> vigilux(loop);
    vigilux.on("registerProgram").never();
    StopDuringRegistration end;
    DaemonProcess daemon;
    if (!daemon.start(program, args, env)) {
        end.output = daemon.output();
        return end;
    }
    end.registered = vigilux.waitFor("registerProgram", 1, DaemonProcess::kPatience);
    daemon.signal(SIGTERM);
    end.status = daemon.waitExit(kStopAtOnce);
    end.output = daemon.output();
    return end;
}

}  // namespace testkit
