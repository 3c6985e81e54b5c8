/*
 * Reads and writes the service descriptor as a struct of two string fields; the ids 1 and 2 must
 * stay the same in both directions.
 */
#include "telsg/runtime/ServiceDescriptor.h"

#include "telsg/runtime/FieldCodec.h"

namespace telsg {

void ServiceDescriptor::read(quorlane::transport::RpcMessageBuffer& buffer,
                             quorlane::protocol::RpcProtocol* protocol) {
    // The flags are needed by take but not looked at afterwards, so a descriptor lacking a field
    // raises no error here.
    bool typeSet = false;
    bool versionSet = false;
    codec::readFields(buffer, protocol, true, [&](codec::FieldReader& r) {
        switch (r.id) {
            case 1:
                return r.take(serviceType, typeSet);
            case 2:
                return r.take(serviceVersion, versionSet);
            default:
                return false;
        }
    });
}

void ServiceDescriptor::write(quorlane::transport::RpcMessageBuffer& buffer,
                              quorlane::protocol::RpcProtocol* protocol) const {
    codec::FieldWriter w(buffer, protocol, "RpcServiceDescriptor");
    // The constant true marks the field as set even when the string is empty.
    w.field("serviceType", 1, serviceType, true);
    w.field("serviceVersion", 2, serviceVersion, true);
    w.finish();
}

}  // namespace telsg
