// Configuration file reader on arbitrary bytes, and a start of the service on them as its stored
// file, as optivault starts: the reading, the recovery of a damaged file (kept aside, mistyped
// values dropped, defaults, the variant coding) and the rewrite, in a fresh folder per input.
// The rewritten file must read whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/src/ConfigurationService.h"
#include "tarn/armi/test/MemoryTransport.h"
#include "testing/TestRoot.h"

namespace {

// The private TARN_ROOT, also the working directory.
void enterPrivateRoot() {
    static const bool entered = [] {
        testkit::enterFuzzRoot("config_xml_fuzz");
        if (chdir(std::getenv("TARN_ROOT")) != 0) {
            std::terminate();
        }
        return true;
    }();
    (void)entered;
}

void startOn(const std::string& stored) {
    char folder[] = "start.XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0 || mkdir("data", 0700) != 0) {
        std::abort();
    }
    std::ofstream(Configuration::configPath, std::ios::binary) << stored;
    {
        armitest::HandAcceptor acceptor;
        ConfigurationService service(acceptor);
        service.initialize();
    }
    Configuration rewritten;
    if (rewritten.readConfig(1) != 0) {
        std::abort();
    }
    if (chdir("..") != 0) {
        std::abort();
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enterPrivateRoot();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Configuration configuration;
    std::istringstream part1(text);
    configuration.readFrom(part1, 1);
    std::istringstream part2(text);
    configuration.readFrom(part2, 6);
    startOn(text);
    return 0;
}
