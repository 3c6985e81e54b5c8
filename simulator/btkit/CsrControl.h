// Test control of the stand-in's CSR DSP model: the object graph the requests built, scripted
// failure statuses of the completion events, and configuration requests of the DSP.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bluesdk/csr.h"

namespace btkit {

struct CsrOperatorInfo {
    uint16_t capability = 0;
    bool started = false;
    std::vector<std::vector<uint16_t>> messages;  // operator messages after the operator id
};

struct CsrGraph {
    std::map<uint16_t, CsrOperatorInfo> operators;
    std::vector<std::pair<uint16_t, uint16_t>> connections;  // source id, sink id
    std::map<uint16_t, uint32_t> sampleRates;                // endpoint id, rate
    std::map<uint16_t, uint16_t> endpointTypes;              // endpoint id, type (2 PCM, 9 SCO)
};

// Forgets every context, object and script of the CSR model.
void csrReset();
CsrGraph csrGraph();
// Statuses of the next completion events of a request ("CSR_SendCreateOpCap", "CSR_SendBccmd",
// ...), used once each before the model's own outcome.
void queueCsrStatus(const std::string& function, std::vector<uint16_t> statuses);
// A configuration request of the DSP (event 2) to every open context.
void injectCsrHqRequest(const std::vector<uint8_t>& packet);
// The operator a terminal id (source or sink) belongs to; 0 for a stream endpoint.
uint16_t csrOperatorOf(uint16_t terminal);

}  // namespace btkit
