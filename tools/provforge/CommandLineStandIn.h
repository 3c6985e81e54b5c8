#pragma once

// STAND-IN: to be replaced by util::CommandLine::parse (common/util) once it lands;
// then delete this file and CommandLineStandIn.cpp and call the real parser instead.

#include <functional>
#include <string>

namespace standin {

// Handles "--debug" and "--datapath=" itself and hands every other argument to the handler.
void parseCommandLine(int argc, char** argv, const std::function<void(const std::string&)>& handler);

}  // namespace standin
