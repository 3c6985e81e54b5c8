// Client bytes through the armi service (frame reader, method dictionary, argument
// decoders) into the configuration service: any input must end in replies, a refused
// client or the service's own refusal, never in a crash.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "config/src/ConfigurationService.h"
#include "tarn/armi/test/MemoryTransport.h"
#include "testing/TestRoot.h"

namespace {

// The service writes its file relative to the working directory and resolves system
// paths under TARN_ROOT: both go to a private directory without a data folder, so that
// writes fail at once. The directory goes when the process ends.
void enterPrivateDirectory() {
    static const bool entered = [] {
        testkit::enterFuzzRoot("config_service_fuzz");
        if (chdir(std::getenv("TARN_ROOT")) != 0) {
            std::terminate();
        }
        return true;
    }();
    (void)entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    enterPrivateDirectory();
    // The first byte picks where the stream is cut into two receives.
    const std::size_t cut = data[0] % size;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    armitest::HandAcceptor acceptor;
    ConfigurationService service(acceptor);
    service.start();
    auto client = std::make_shared<armitest::MemoryTransport>();
    acceptor.accept(client);
    try {
        client->feed(bytes.substr(0, cut));
        client->m_listener->onIncomingData(*client, client->buffered());
        client->feed(bytes.substr(std::min(cut, bytes.size())));
        client->m_listener->onIncomingData(*client, client->buffered());
    } catch (const tarn::armi::ProtocolError&) {
        // The client is refused.
    } catch (const std::runtime_error&) {
        // A method that refused its arguments ends the service.
    }
    return 0;
}
