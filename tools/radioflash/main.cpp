// radioflash: installs a firmware image into the LTE module over its AT serial port.
#include <syslog.h>

#include "tools/radioflash/Output.h"
#include "tools/radioflash/Settings.h"
#include "tools/radioflash/Updater.h"

int main(int argc, char** argv) {
    using namespace radioflash;
    if (argc < 2) {
        printBanner();
        printUsage();
        return kStatusUsage;
    }
    Settings settings = parseOptions(argc, argv);
    if (settings.syslogOutput) {
        openlog("radioflash", LOG_PID, LOG_USER);
    }
    setOutput(settings.syslogOutput, settings.verbose);
    if (settings.mode != Mode::kVersionOnly) {
        printBanner();
    }
    return runUpdater(settings);
}
