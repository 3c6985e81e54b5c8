#include "tarn/armi/AsioLocalSocketAcceptor.h"

#include "SysPath.h"

namespace tarn::armi {

AsioLocalSocketAcceptor::AsioLocalSocketAcceptor(asio::io_service& io, const std::string& path)
    : SocketFileDeleter(util::sysPath(path)),
      AsioBasicStreamSocketAcceptor(io, asio::local::stream_protocol::endpoint(util::sysPath(path))) {}

}  // namespace tarn::armi
