#pragma once

// What the demo client and server say to each other.
namespace demo {

constexpr const char* kSocketPath = "/tmp/DemoService_Demo";
// Takes a text, answers it prefixed with "echo: ".
constexpr const char* kEcho = "DemoInterface::echo";
// No arguments, answers true; the server ends once the client has gone.
constexpr const char* kGoodbye = "DemoInterface::goodbye";

}  // namespace demo
