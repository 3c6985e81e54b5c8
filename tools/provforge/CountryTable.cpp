/*
 * Defines the country lookup map from rows in an include file.
 */
#include "tools/provforge/CountryTable.h"

// The header's extern declaration gives this const map external linkage.
const std::map<std::string, IsoCodeTriple> isoConversionTable = {
#include "tools/provforge/CountryRows.inc"
};
