#include "phone/src/PhoneAdapterService.h"

PhoneAdapterService::PhoneAdapterService(tarn::armi::Acceptor& acceptor, asio::io_service& io,
                                         const std::string& dbLocation, DiagnosticProxy& diagnostic)
    : ph::BtAdapter(io, dbLocation), Stub(acceptor), m_diagnostic(diagnostic) {
    (void)m_diagnostic;
}
