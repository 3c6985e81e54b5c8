/*
 * Runs one conversion from file to file: it checks the options, parses the input, builds the fixed
 * frame of the output, lets convertGpcs fill it and writes the result. The two documents live only
 * for the call, and each failure returns its own status before anything is stored. The frame has
 * to exist before convertGpcs runs, and PropertyCount can only follow it.
 */
#include "tools/provforge/Provforge.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/OSW_debug.h"
#include "tools/provforge/GpcsConversion.h"
#include "util/tarn_file.h"

namespace provforge {

namespace {

// Taking the parent by value is enough, since a pugixml node is a handle into the document and not
// a copy of it.
void appendValue(pugi::xml_node parent, const char* name, const char* value) {
    parent.append_child(name).text().set(value);
}

}  // namespace

int run(const Options& options) {
    if (options.input.empty() || options.output.empty()) {
        OSW_ERROR("missing program parameters (--input=input_file.xml --output=output_file.xml)");
        return kMissingParameters;
    }
    pugi::xml_document input;
    std::ifstream stream(options.input, std::ios::binary);
    if (!stream || !input.load(stream)) {
        OSW_ERROR("failed to parse %s", options.input.c_str());
        return kParseFailed;
    }
    pugi::xml_document output;
    pugi::xml_node configuration = output.append_child("TelSG").append_child("TelSG_Configuration");
    appendValue(configuration, "cereal_class_version", "1");

    // The prefix is matched as literal text, so a root named GPCS or g:GPCS selects nothing and
    // ends the run with kNoRoot.
    pugi::xml_node root = input.select_node("/gpcs:GPCS").node();
    if (!root) {
        OSW_ERROR("GPCS creation date missing");
        return kNoRoot;
    }
    // A missing Date attribute yields an empty string here, giving an empty CreationDate element
    // and no error.
    appendValue(configuration, "CreationDate", root.attribute("Date").value());
    pugi::xml_node config = configuration.append_child("PredefinedInternetConfig");
    appendValue(config, "cereal_class_version", "1");
    pugi::xml_node version = config.append_child("Property");
    appendValue(version, "cereal_class_version", "1");
    appendValue(version, "name", "ConfigVersion");
    appendValue(version, "type", "Integer");
    appendValue(version, "value", "1");

    int converted = convertGpcs(input, output);
    if (converted < 0) {
        OSW_ERROR("could not convert GPCS list");
        return kConversionFailed;
    }
    // The extra one is the ConfigVersion property added above, which convertGpcs does not count: 5
    // converted properties give 6, and an empty list gives 1.
    appendValue(config, "PropertyCount", std::to_string(converted + 1).c_str());

    std::ostringstream text;
    output.save(text, "\t", pugi::format_indent, pugi::encoding_auto);
    const std::string document = text.str();
    const int written =
        tarn_file_write_atomic(options.output.c_str(), document.data(), document.size(), 0644);
    if (written == TARN_FILE_NOT_STORED) {
        OSW_ERROR("could not save output file");
        return kSaveFailed;
    }
    // The new content is in place at this point, so the run only logs the doubt and still returns
    // kOk.
    if (written == TARN_FILE_NOT_DURABLE) {
        OSW_ERROR("output file saved, durability unknown: %s", std::strerror(errno));
    }
    return kOk;
}

}  // namespace provforge
