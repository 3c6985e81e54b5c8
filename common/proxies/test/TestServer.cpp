// Serves ArmiTestInterface on its socket path (under TARN_ROOT) until killed.
// Prints "ready" once it listens.
#include <cstdio>

#include "proxies/test/TestService.h"
#include "tarn/armi/AsioLocalSocketAcceptor.h"

int main() {
    asio::io_service io;
    tarn::armi::AsioLocalSocketAcceptor acceptor(io, ArmiTestInterface::socketPath);
    armitest::TestService service(acceptor);
    service.start();
    std::printf("ready\n");
    std::fflush(stdout);
    io.run();
    return 0;
}
