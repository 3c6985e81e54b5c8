#include "tarn/armi/AsioLocalSocketAcceptor.h"

#include <sys/stat.h>

#include "debug/OSW_debug.h"
#include "util/SysPath.h"

namespace tarn::armi {

AsioLocalSocketAcceptor::AsioLocalSocketAcceptor(net::io_service& io, const std::string& path)
    : SocketFileDeleter(util::sysPath(path)),
      AsioBasicStreamSocketAcceptor(io, net::local::stream_protocol::endpoint(util::sysPath(path))) {}

AsioLocalSocketAcceptor::~AsioLocalSocketAcceptor() {
    // The base closes the socket; a file that this acceptor bound goes first.
    if (isBound()) {
        removeSocketFile();
    }
}

void AsioLocalSocketAcceptor::close() {
    // The file goes first: a peer then finds no file rather than a socket that refuses.
    if (isBound()) {
        removeSocketFile();
    }
    AsioBasicStreamSocketAcceptor::close();
}

void AsioLocalSocketAcceptor::setSocketOptions(AcceptorSocket& acceptor) {
    if (fchmod(acceptor.native_handle(), S_IRUSR | S_IWUSR) != 0) {
        OSW_ERROR("armi::AsioLocalSocketAcceptor: cannot restrict the socket mode");
    }
}

}  // namespace tarn::armi
