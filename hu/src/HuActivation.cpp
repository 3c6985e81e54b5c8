/*
 * Runs activation as a chain of configuration replies: the call operator asks for the variant
 * coding, its reply fills m_params and asks for the Bluetooth properties, and that reply completes
 * m_params and starts the modules. Since each request is sent from the previous reply, the modules
 * see settings that both replies have already shaped. An error in either reply ends the chain with
 * a log line, leaving m_started true and m_activated false. A module that refuses to activate
 * raises an exception instead. The callbacks capture this, so the object must outlive the
 * requests.
 */
#include "hu/src/HuActivation.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "debug/OSW_debug.h"
#include "util/DaemonSupport.h"
#include "util/event/SystemEvent.h"

namespace {

// Logs before throwing, so the text is on record however the exception is handled. The "%s" keeps
// a percent sign in the text from being read as a format.
[[noreturn]] void fail(const char* text) {
    OSW_ERROR("%s", text);
    throw std::runtime_error(text);
}

// Turns a module's false into an exception, so none of the steps after the failed one run.
void require(bool ok, const char* text) {
    if (!ok) {
        fail(text);
    }
}

// A missing key counts as false: contains() is tested first and get() is then not called.
bool boolOrFalse(const util::ParcelCollection& properties, const char* key) {
    return properties.contains(key) && properties.get<bool>(key);
}

}  // namespace

void HuActivation::operator()() {
    if (m_started) {
        OSW_debugOut(0, "%s() modules already activated", "activate");
        return;
    }
    // Set before any work starts, so a second call that arrives while the replies are still
    // outstanding is turned away too. m_activated, by contrast, becomes true only at the very end.
    m_started = true;
    OSW_debugOut(0, "%s() activate modules", "activate");
    util::requireOpened(m_modules.config.open(), "configuration service");
    OSW_debugOut(1, "%s() config proxy opened", "activate");
    m_modules.config.getPropertyCollection(
        ConfigurationInterface::SystemConfig, "VariantCoding",
        [this](const std::pair<bool, util::ParcelCollection>& reply, const tarn::armi::ErrorCode& ec) {
            if (ec) {
                OSW_ERROR("armi i/o error: %s", ec.message().c_str());
                return;
            }
            onVariantCoding(reply.first, reply.second);
        });
}

void HuActivation::onVariantCoding(bool found, const util::ParcelCollection& coding) {
    // Without a stored coding, m_params keeps the values it already had and activation carries on.
    if (found) {
        auto& vc = m_params.m_variantCoding;
        // Read without the contains() check of boolOrFalse, so a coding that was found is expected
        // to carry all eight keys.
        vc.bthCharging = coding.get<bool>("bthCharging");
        vc.fondTelefonie = coding.get<bool>("fondTelefonie");
        vc.automaticPairing = coding.get<bool>("automaticPairing");
        vc.sapHfp = coding.get<bool>("sapHfp");
        vc.sapReconnect = coding.get<bool>("sapReconnect");
        vc.btVoiceRecognition = coding.get<bool>("btVoiceRecognition");
        vc.btVoiceRecognitionTpoSAP = coding.get<bool>("btVoiceRecognitionTpoSAP");
        vc.btVoiceRecognitionTpoSIM = coding.get<bool>("btVoiceRecognitionTpoSIM");
    }
    // Sent whether or not a coding was found, because activateModules() is reached only through
    // this reply.
    m_modules.config.getCategoryProperties(
        ConfigurationInterface::BluetoothConfig, "bthu.*",
        [this](const util::ParcelCollection& properties, const tarn::armi::ErrorCode& ec) {
            if (ec) {
                OSW_ERROR("armi i/o error: %s", ec.message().c_str());
                return;
            }
            onBluetoothConfig(properties);
        });
}

void HuActivation::onBluetoothConfig(const util::ParcelCollection& properties) {
    // A value given on the command line wins over the configuration. Otherwise the stored key
    // decides, and its absence sets the flag to false whatever it held before.
    if (m_params.m_noPairingRestrictionsOverride) {
        OSW_debugOut(0, "%s() no_pairing_restriction[%d] overriden by program parameter", "activate",
                     m_params.m_noPairingRestrictions);
    } else {
        m_params.m_noPairingRestrictions = boolOrFalse(properties, "bthu.no_pairing_restriction");
    }
    m_params.m_enableSniffer = boolOrFalse(properties, "bthu.enable_sniffer");
    m_params.m_privacyMode = boolOrFalse(properties, "bthu.privacy_mode");
    OSW_debugOut(1, "%s() bthu.enable_sniffer[%u]", "activate",
                 static_cast<unsigned>(m_params.m_enableSniffer));
    OSW_debugOut(1, "%s() bthu.privacy_mode[%d]", "activate", m_params.m_privacyMode);
    // Handed over before activateModules(), so the adapter has the PIN when it is activated.
    // Without the key the adapter is left as it is. The PIN is not written to the log, unlike the
    // settings around it.
    if (properties.contains(handsetPinKey)) {
        m_modules.adapter.setHandsetPin(properties.get<std::string>(handsetPinKey));
    }
    // Shows the settings as read; activateModules() may still clear fondTelefonie and
    // automaticPairing afterwards.
    logParams();
    activateModules();
}

void HuActivation::logParams() const {
    const auto& p = m_params;
    const auto& vc = p.m_variantCoding;
    // A fixed name instead of __func__, so these lines carry the same "activate" tag as the other
    // steps.
    const char* fn = "activate";
    OSW_debugOut(0, "%s() params.m_btDbLocation[%s]", fn, p.m_btDbLocation.c_str());
    OSW_debugOut(0, "%s() params.m_acLocation[%s]", fn, p.m_acLocation.c_str());
    OSW_debugOut(0, "%s() params.m_nadOnly[%d]", fn, p.m_nadOnly);
    OSW_debugOut(0, "%s() params.m_phoneOnly[%d]", fn, p.m_phoneOnly);
    OSW_debugOut(0, "%s() params.m_bthEnabled[%d]", fn, p.m_bthEnabled);
    OSW_debugOut(0, "%s() params.m_noPairingRestrictions[%d]", fn, p.m_noPairingRestrictions);
    OSW_debugOut(0, "%s() params.m_noPairingRestrictionsOverride[%d]", fn, p.m_noPairingRestrictionsOverride);
    OSW_debugOut(0, "%s() params.m_enableSniffer[%d]", fn, p.m_enableSniffer);
    OSW_debugOut(0, "%s() params.m_privacyMode[%d]", fn, p.m_privacyMode);
    OSW_debugOut(0, "%s() params.m_variantCoding.bthCharging[%d]", fn, vc.bthCharging);
    OSW_debugOut(0, "%s() params.m_variantCoding.fondTelefonie[%d]", fn, vc.fondTelefonie);
    OSW_debugOut(0, "%s() params.m_variantCoding.automaticPairing[%d]", fn, vc.automaticPairing);
    OSW_debugOut(0, "%s() params.m_variantCoding.sapHfp[%d]", fn, vc.sapHfp);
    OSW_debugOut(0, "%s() params.m_variantCoding.sapReconnect[%d]", fn, vc.sapReconnect);
    OSW_debugOut(0, "%s() params.m_variantCoding.btVoiceRecognition[%d]", fn, vc.btVoiceRecognition);
    OSW_debugOut(0, "%s() params.m_variantCoding.btVoiceRecognitionTpoSAP[%d]", fn,
                 vc.btVoiceRecognitionTpoSAP);
    OSW_debugOut(0, "%s() params.m_variantCoding.btVoiceRecognitionTpoSIM[%d]", fn,
                 vc.btVoiceRecognitionTpoSIM);
}

void HuActivation::activateModules() {
    auto& m = m_modules;
    auto& vc = m_params.m_variantCoding;
    // Checked before the diagnostic service is opened or a module started, so contradictory
    // options leave nothing half activated. With neither option set, the mode covers phone and
    // modem.
    if (m_params.m_nadOnly && m_params.m_phoneOnly) {
        fail("only one service parameter: --nadOnly or --phoneOnly possible");
    }
    const util::ConnectionMode mode = m_params.m_nadOnly     ? util::ConnectionMode::nad
                                      : m_params.m_phoneOnly ? util::ConnectionMode::phone
                                                             : util::ConnectionMode::phoneAndNad;
    util::requireOpened(m.diagnostic.open(), "diagnostic service");
    // Afterwards automaticPairing is true only together with fondTelefonie. Without the handset a
    // coding of 1 and 1 becomes 0 and 0; with it, fondTelefonie 0 and automaticPairing 1 becomes 0
    // and 0, while 1 and 1 stays.
    if (!m_params.m_bthEnabled) {
        OSW_debugOut(0, "%s() bth disabled - disabled fondTelefonie and automaticPairing", "activate");
        vc.fondTelefonie = false;
        vc.automaticPairing = false;
    } else if (!vc.fondTelefonie && vc.automaticPairing) {
        OSW_debugOut(0, "%s() fondTelefonie disabled - disable automaticPairing", "activate");
        vc.automaticPairing = false;
    }
    // The adapter starts out not accessible, so remote devices cannot connect before the modules
    // that serve them are up. setAccessibleMode() below opens it.
    require(m.adapter.activateModule(bt::AccessibilityMode::NotAccesible, hu::BtAdapter::classOfDevice,
                                     vc.fondTelefonie, vc.automaticPairing),
            "failed to activate hu adapter module");
    bt::BtAddress local;
    // A missing local address is not fatal; it only costs the log line.
    if (m.adapter.getLocalBdAddr(local)) {
        OSW_debugOut(0, "%s() Local bt address: %s", "activate", local.toString().c_str());
    }

    // From here each module must succeed before the next is tried. A failure leaves by exception,
    // so the adapter is never switched to an accessible mode.
    require(m.audioSwitch.initialize(mode), "failed to activate audio switch module");
    require(m.settingAgent.activate(mode), "failed to activate device setting agent module");
    require(m.hfRouter.activate(mode, true), "failed to activate hf router module");
    require(m.pbapRouter.activate(mode), "failed to activate pbap router module");
    require(m.mapRouter.activate(mode), "failed to activate map router module");
    require(m.connectionManager.activate(mode, vc.sapHfp), "failed to activate connection manager module");
    if (m_params.m_bthEnabled) {
        require(m.rhpDispatcher.activate(), "failed to activate rhp dispatcher module");
    } else {
        OSW_debugOut(0, "%s() No RhpDispatcher - rhp disabled", "activate");
    }
    require(m.rdpDispatcher.activate(m_params.m_acLocation, mode, m_params.m_noPairingRestrictions,
                                     vc.sapReconnect),
            "failed to activate rdp dispatcher module");
    require(m.service.activate(mode), "failed to activate hu adapter service module");

    // Connected before the event below is emitted, as a listener added later would miss the
    // initial privacy mode.
    m.notifier.connect(&m.synchronizer, ConfigSynchronizer::listenerName);
    util::SystemEvent privacy(util::SystemEvents::privacyMode);
    // The key has to be "mode": HuAdapterServiceVexo55::onEvent drops a privacy event without it.
    privacy.getParcels().add<bool>("mode") = m_params.m_privacyMode;
    OSW_debugOut(0, "%s() set initial privacy mode[%d]", "activate", m_params.m_privacyMode);
    m.notifier.emitEvent(privacy);

    if (m_params.m_bthEnabled) {
        (void)m.handset.serialInit();
        // Runs whatever serialInit() returned, since that result is deliberately discarded.
        m.handset.controlLineEnable();
    } else {
        OSW_debugOut(0, "%s() No HandsetProxy - rhp disabled", "activate");
    }
    const auto access = m_params.m_noPairingRestrictions ? bt::AccessibilityMode::GeneralAccessible
                                                         : bt::AccessibilityMode::GeneralConnectable;
    // Comes last so that devices reach the adapter only once the modules run. The result is just
    // logged: a false still ends in m_activated being true.
    const bool set = m.adapter.setAccessibleMode(access);
    OSW_debugOut(0, "%s() setAccessibleMode[%d] mode[%s]", "activate", set, bt::toString(access));
    m_activated = true;
    OSW_debugOut(0, "%s() modules activated", "activate");
}
