// marlend's program parameters: command line, configuration and variant coding.
#pragma once

#include <string>

struct VariantCoding {
    bool bthCharging = true;
    bool fondTelefonie = true;
    bool automaticPairing = true;
    bool sapHfp = true;
    bool sapReconnect = true;
    bool btVoiceRecognition = true;
    bool btVoiceRecognitionTpoSAP = true;
    bool btVoiceRecognitionTpoSIM = true;
};

struct HuParams {
    std::string m_btDbLocation = "dev-data/";
    std::string m_acLocation = "data/";
    bool m_nadOnly = false;
    bool m_phoneOnly = false;
    bool m_bthEnabled = true;
    bool m_noPairingRestrictions = false;
    bool m_noPairingRestrictionsOverride = false;
    bool m_enableSniffer = false;
    bool m_privacyMode = false;
    VariantCoding m_variantCoding;
};

// One argument that util::CommandLine::parse did not handle itself; false for an unknown one.
// "--btconfig=" goes to the controller bring-up at once.
bool applyHuOption(const std::string& argument, HuParams& params);
