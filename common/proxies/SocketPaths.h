/*
 * Gives both ends of each link one definition of its socket path, so that a client connects where
 * the server listens. The constants hold the path without the prefix, so code that opens such a
 * socket by other means has to add the prefix itself.
 */
#pragma once

// The interface sockets, as system paths; the socket classes put the path prefix
// (util::sysPath) in front. Interface classes name theirs in socketPath (or
// phoneServiceSocketPath and nadServiceSocketPath).

namespace proxies {

constexpr const char* kVigiluxSocketPath = "/tmp/VigiluxService_Vigilux";
constexpr const char* kNadAdapterSocketPath = "/tmp/NadService_NadAdapter";
constexpr const char* kPhoneAdapterSocketPath = "/tmp/PhoneService_PhoneAdapter";
constexpr const char* kPhoneAudioSocketPath = "/tmp/PhoneService_PhoneAudio";
constexpr const char* kSapServerSocketPath = "/tmp/PhoneService_SapServer";
// The hands-free, phonebook and message interfaces have two paths each, one under PhoneService and
// one under NadService, so both services can listen at once. A client picks its peer by the path
// it passes.
constexpr const char* kPhoneHfAudioGatewaySocketPath = "/tmp/PhoneService_HfAudioGateway";
constexpr const char* kNadHfAudioGatewaySocketPath = "/tmp/NadService_HfAudioGateway";
constexpr const char* kPhonePbapServerSocketPath = "/tmp/PhoneService_PbapServer";
constexpr const char* kNadPbapServerSocketPath = "/tmp/NadService_PbapServer";
constexpr const char* kPhoneMapServerSocketPath = "/tmp/PhoneService_MapServer";
constexpr const char* kNadMapServerSocketPath = "/tmp/NadService_MapServer";
constexpr const char* kConfigurationSocketPath = "/tmp/ConfigService_Configuration";
constexpr const char* kDiagnosticSocketPath = "/tmp/IccService_Diagnostic";
constexpr const char* kHuAdapterSocketPath = "/tmp/HuService_HuAdapter";
constexpr const char* kWlanConfSocketPath = "/tmp/NetConfService_WlanConf";
constexpr const char* kNetConfSocketPath = "/tmp/NetConfService_NetConf";
constexpr const char* kExternalSupervisorSocketPath = "/tmp/ExternalWatchdogService_ExternalWatchdog";

}  // namespace proxies
