// asio's non-template code, compiled once for every program (ASIO_SEPARATE_COMPILATION)
// instead of in every file that includes asio.
#include <asio/impl/src.hpp>
