/*
 * Compiles the supervisor stub's methods into this one unit, matching the header's extern
 * declaration.
 */
#include "proxies/VigiluxProxy.h"

namespace tarn::vigilux {

template class VigiluxInterface::Stub<ProxyHelper<VigiluxInterface, 1>>;

}  // namespace tarn::vigilux
