#pragma once

#include <string>
#include <vector>

#include "nad/gsmlib/test/AtScript.h"

namespace gsmtest {

// A final OK, after the information line info if one is given.
std::string ok(const std::string& info = "");

// What a typical module answers while the library comes up (first matching prefix wins).
const std::vector<Background>& moduleAnswers();

// Answers to the periodic polls of the modules that may come between scripted commands.
const std::vector<Background>& modulePolls();

// The packet-data module's reader of the SIM's access point (gsm_InetSetApnReader): access point
// "internet.test", IPv4, automatic DNS.
int readTestApn(void* record);

}  // namespace gsmtest
