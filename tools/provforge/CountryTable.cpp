#include "CountryTable.h"

const std::map<std::string, IsoCodeTriple> isoConversionTable = {
#include "CountryRows.inc"
};
