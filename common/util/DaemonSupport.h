// The proxy opening that ends a daemon's activation when a peer cannot be reached.
#pragma once

namespace util {

// Logs and throws "failed to connect to <what>" when opened is false.
void requireOpened(bool opened, const char* what);

}  // namespace util
