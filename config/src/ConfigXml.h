// The XML archive of the configuration files: cereal's XML archive with "TelSG" as root.
#pragma once

#define CEREAL_XML_STRING_VALUE "TelSG"
#include <cereal/archives/xml.hpp>
