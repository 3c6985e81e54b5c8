// logsnap: asks the DLT daemon to write its buffered log to storage.
#include "debug/OSW_debug.h"
#include "tools/logsnap/TriggerId.h"

int main(int argc, char** argv) {
    std::string id = logsnap::triggerId(argc, argv);
    OSW_debugInit(0, "TRG", argc > 0 ? argv[0] : "logsnap");
    OSW_debugOut(0, "::%s() Write log file triggered (%s)!", __func__, id.c_str());
    OSW_debugTriggerWriteLogFile(id.c_str());
    OSW_debugDeinit();
    return 0;
}
