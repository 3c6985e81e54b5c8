/*
 * Checks how XmlSettings turns an XML document into typed values under dotted keys, and what it
 * throws for documents it refuses. Text given to loadFromBuffer() is parsed at once, so its errors
 * come from that call; a file is read only at the first getValue(), so its errors come out of the
 * lookup, which lookupError() catches. The table of bad documents compares whole messages and
 * function names, so rewording an error or moving it to another function in XmlSettings means
 * changing the table too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "supervisor/source/src/WatchdogException.h"
#include "supervisor/source/src/XmlSettings.h"
#include "supervisor/source/src/test/TestFiles.h"
#include "testing/FifoAt.h"

using namespace tarn::vigilux;

namespace {

// The root element is not part of a lookup key: an element x in the body is found as "x". Error
// messages do name it, as in ".root.a".
std::string doc(const std::string& body) {
    return "<root>" + body + "</root>";
}

// What the first lookup of "x" throws; "" when it throws nothing.
std::string lookupError(XmlSettings& settings) {
    // Only WatchdogException is turned into text; an exception of another type leaves the function
    // and fails the calling test.
    try {
        settings.getValue("x");
    } catch (const WatchdogException& exception) {
        // The return type makes a std::string copy of the text here, while the exception that owns
        // it still exists.
        return exception.what();
    }
    return "";
}

// A missing file, a FIFO, a folder and a file that is too large are all expected to give this one
// text, so the message alone does not tell them apart.
const char* const OpenError =
    "[LoadSettingsError] in function [loadFromXml], could not open xml document, check the path";

// For documents that are expected to load: an exception from the load is not caught here and fails
// the calling test.
std::unique_ptr<XmlSettings> loaded(const std::string& text) {
    auto settings = std::make_unique<XmlSettings>("");
    settings->loadFromBuffer(text.data(), text.size());
    return settings;
}

}  // namespace

// One refused document: body is placed inside the root element by doc(), and function is the name
// the exception has to report as its origin.
struct LoadErrorCase {
    const char* body;
    const char* message;  // expected text after "] in function [<function>], "
    const char* function;
};

class XmlSettingsErrors : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(XmlSettingsErrors, LoadFailsWithMessage) {
    const LoadErrorCase& c = GetParam();
    std::string text = doc(c.body);
    XmlSettings settings("");
    try {
        settings.loadFromBuffer(text.data(), text.size());
        // Reached only when the load accepted the document. FAIL() returns from the test, so the
        // checks in the handler are not run for such a case.
        FAIL() << "no exception for " << c.body;
    } catch (const WatchdogException& exception) {
        EXPECT_EQ(LoadSettingsError, exception.error());
        EXPECT_EQ(c.function, exception.functionName());
        EXPECT_EQ(std::string(exception.what()),
                  std::string("[LoadSettingsError] in function [") + c.function + "], " + c.message);
    }
}

// The rows cover unknown types, missing attributes, range limits, table indexes, duplicate names
// and malformed XML. Limits are tried just past the edge: 101 against a max of 100, -1 against a
// min of 0, and table sizes 0 and 9 around the accepted 1 to 8. The first range row has no min, so
// a limit works alone. Cases are named by position, as googletest allows no spaces or punctuation
// in such names; a row added in the middle therefore renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlSettingsErrors,
    ::testing::Values(
        LoadErrorCase{"<a type=\"float\" value=\"1\"/>", "Unsupported type 'float'", "getValueFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"int\"/>", "Unsupported type 'table'",
                      "getValueFromElement"},
        LoadErrorCase{"<a type=\"table\"/>", "no tableElementType attribute for element .root.a",
                      "getValueFromElement"},
        LoadErrorCase{"<a type=\"bool\"/>", "null value attribute for element .root.a", "getBoolFromElement"},
        LoadErrorCase{"<a type=\"int\"/>", "null value attribute for element .root.a", "getIntFromElement"},
        LoadErrorCase{"<a type=\"string\"/>", "null value attribute for element .root.a",
                      "getStringFromElement"},
        LoadErrorCase{"<a type=\"bool\" value=\"True\"/>",
                      "Unsupported boolean value 'True', expected: true or false", "getBoolFromElement"},
        LoadErrorCase{"<a type=\"int\" value=\"101\"><range max=\"100\"/></a>",
                      "value: 101 out of range for element .root.a", "getIntFromElement"},
        LoadErrorCase{"<a type=\"int\" value=\"-1\"><range min=\"0\" max=\"100\"/></a>",
                      "value: -1 out of range for element .root.a", "getIntFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string\"><element value=\"x\"/></a>",
                      "Unsupported table element or index is negative, expected: positive index and value "
                      "attributes",
                      "getStringVectorFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string\"><element index=\"-1\" value=\"x\"/></a>",
                      "Unsupported table element or index is negative, expected: positive index and value "
                      "attributes",
                      "getStringVectorFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string\"><element index=\"1\" value=\"x\"/>"
                      "<element index=\"1\" value=\"y\"/></a>",
                      "Duplicated index: 1, index must be unique", "getStringVectorFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string_table\"/>",
                      "no size attribute for element .root.a", "getStringArrayFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string_table\" size=\"9\"/>",
                      "size attribute out of range [1;8] for element .root.a", "getStringArrayFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string_table\" size=\"0\"/>",
                      "size attribute out of range [1;8] for element .root.a", "getStringArrayFromElement"},
        LoadErrorCase{
            "<a type=\"table\" tableElementType=\"string_table\" size=\"2\">"
            "<element index=\"0\" value_1=\"x\"/></a>",
            "Unsupported table element or index is negative, expected: positive index and exact '2' value "
            "attributes",
            "getStringArrayFromElement"},
        LoadErrorCase{"<a type=\"table\" tableElementType=\"string_table\" size=\"1\">"
                      "<element index=\"0\" value_1=\"x\"/><element index=\"0\" value_1=\"y\"/></a>",
                      "Duplicated index: 0, index must be unique", "getStringArrayFromElement"},
        LoadErrorCase{"<a type=\"int\" value=\"1\"/><a type=\"int\" value=\"2\"/>",
                      "Duplicated xml element name 'a'", "iterateXmlElements"},
        LoadErrorCase{"<a>", "could not parse xml document, parse error in line 1, mismatched tag",
                      "loadFromXml"},
        LoadErrorCase{"<a.b type=\"int\" value=\"1\"/><c type=\"int\" value=\"2\"/>",
                      "could not parse xml document, parse error in line 1, element name with '.': 'a.b'",
                      "loadFromXml"}),
    [](const ::testing::TestParamInfo<LoadErrorCase>& info) { return "case" + std::to_string(info.index); });

TEST(XmlSettings, TypedValuesAndKeys) {
    auto settings = loaded(doc(
        "<v><b type=\"bool\" value=\"false\"/><i type=\"int\" value=\"12abc\"/><e type=\"int\" value=\"\"/>"
        "<big type=\"int\" value=\"99999999999\"/><s type=\"string\" value=\"\"/>"
        "<m type=\"int\" value=\"100\"><range max=\"100\"/></m>"
        "<deep type=\"int\" value=\"500\"><x><range max=\"1\"/></x></deep>"
        "<l type=\"table\" tableElementType=\"string\"><element index=\"5\" value=\"c\"/>"
        "<element index=\"0\" value=\"a\"/><junk/><element index=\"2\" value=\"b\"/></l>"
        "<t type=\"table\" tableElementType=\"string_table\" size=\"2\">"
        "<element index=\"1\" value_1=\"y\" value_2=\"2\" value_3=\"z\"/>"
        "<element index=\"0\" value_1=\"x\" value_2=\"1\"/></t></v>"));
    EXPECT_FALSE(boost::get<bool>(settings->getValue("v.b")));
    // Reading stops at the first character that is not a digit, so "12abc" gives 12 and, in the
    // next check, the empty text gives 0. Neither is an error.
    EXPECT_EQ(12, boost::get<int>(settings->getValue("v.i")));
    EXPECT_EQ(0, boost::get<int>(settings->getValue("v.e")));
    // 99999999999 does not fit an int and is expected to end at the largest int value instead of
    // wrapping round or failing.
    EXPECT_EQ(2147483647, boost::get<int>(settings->getValue("v.big")));
    EXPECT_EQ("", boost::get<std::string>(settings->getValue("v.s")));
    // The max itself is allowed; the error table has 101 refused under the same limit.
    EXPECT_EQ(100, boost::get<int>(settings->getValue("v.m")));
    // A range counts only as a direct child of the value: this one sits inside x, so its max of 1
    // does not refuse 500.
    EXPECT_EQ(500, boost::get<int>(settings->getValue("v.deep")));
    // Elements are ordered by index, not by place in the document, and gaps close up: 5, 0 and 2
    // give a, b, c at positions 0, 1 and 2. The junk element is skipped without an error.
    EXPECT_EQ((StringVector{"a", "b", "c"}), boost::get<StringVector>(settings->getValue("v.l")));
    // Rows are sorted by index as well. With size 2 the surplus value_3 is ignored, whereas a
    // missing column is an error in the table above.
    EXPECT_EQ((StringTable{{"x", "1"}, {"y", "2"}}), boost::get<StringTable>(settings->getValue("v.t")));
    // The value keeps the type declared in the document: asking for an int where a bool is stored
    // throws, with no conversion.
    EXPECT_THROW(boost::get<int>(settings->getValue("v.b")), boost::bad_get);
    try {
        settings->getValue("v.none");
        FAIL();
    } catch (const WatchdogException& exception) {
        // An unknown key is a LogicError, unlike a document that cannot be loaded, which is a
        // LoadSettingsError.
        EXPECT_EQ(LogicError, exception.error());
        EXPECT_STREQ("[LogicError] in function [getValue], No such element 'v.none'", exception.what());
    }
}

// Element paths are bounded (each element once kept a copy of its whole path, so deep nesting
// took memory quadratic in the size of the file): a path up to the bound loads, a longer one
// is refused.
TEST(XmlSettings, ElementPathsLongerThanTheBoundAreRefused) {
    // An int v below depth elements "ab", and its key.
    auto nested = [](size_t depth) {
        // For a depth of 2 this gives the key "ab.ab.v" and v inside two ab elements. Every
        // closing tag is the same, so appending them in order still nests correctly.
        std::string open;
        std::string close;
        std::string key;
        for (size_t i = 0; i < depth; ++i) {
            open += "<ab>";
            close += "</ab>";
            key += "ab.";
        }
        return std::make_pair(open + "<v type=\"int\" value=\"1\"/>" + close, key + "v");
    };
    // The path of v: ".root", depth times ".ab", ".v".
    const size_t fits = (XmlSettings::PathMaxLength - 5 - 2) / 3;
    const auto longest = nested(fits);
    auto settings = loaded(doc(longest.first));
    EXPECT_EQ(1, boost::get<int>(settings->getValue(longest.second)));
    // One level more gives 1027 characters, the nearest refusal with these names; 5000 levels show
    // that a document far past the bound is refused in the same way.
    for (size_t depth : {fits + 1, size_t(5000)}) {
        SCOPED_TRACE(depth);
        const std::string deep = doc(nested(depth).first);
        XmlSettings refused("");
        try {
            refused.loadFromBuffer(deep.data(), deep.size());
            FAIL() << "loaded";
        } catch (const WatchdogException& exception) {
            EXPECT_NE(std::string::npos,
                      std::string(exception.what()).find("element path longer than 1024 characters"))
                << exception.what();
        }
    }
}

// Repeated programm elements get a number from 0 appended to their name, so the third is found as
// programm2 while the count is 3. Under another root the same groups are refused.
TEST(XmlSettings, NumbersProgramGroupsOnlyBelowVigiluxConfig) {
    const std::string groups =
        "<programm_config><programm><name type=\"string\" value=\"a\"/></programm>"
        "<programm><name type=\"string\" value=\"b\"/></programm>"
        "<programm><name type=\"string\" value=\"c\"/></programm></programm_config>";
    auto numbered = loaded("<vigilux_config>" + groups + "</vigilux_config>");
    EXPECT_EQ(3, numbered->getProgramGroupCount());
    EXPECT_EQ("c", boost::get<std::string>(numbered->getValue("programm_config.programm2.name")));
    std::string other = "<other>" + groups + "</other>";
    XmlSettings plain("");
    EXPECT_THROW(plain.loadFromBuffer(other.data(), other.size()), WatchdogException);
}

TEST(XmlSettings, FileIsLoadedOnFirstLookupAndPathsGoThroughTheRoot) {
    vigiluxtest::writeSystemFile("/etc/vigilux/a.xml", doc("<x type=\"int\" value=\"7\"/>"));
    vigiluxtest::writeSystemFile("/etc/vigilux/empty.xml", "");
    XmlSettings settings("/etc/vigilux/missing.xml");
    // No exception comes from the constructor for a missing file; the first lookup reports it. The
    // failed load does not stick, since the lookup after the new path succeeds.
    EXPECT_EQ(lookupError(settings), OpenError);
    settings.setSettingsFilePath("/etc/vigilux/a.xml");
    EXPECT_EQ(7, boost::get<int>(settings.getValue("x")));
    // Setting a path after a successful load makes the next lookup read again, otherwise x would
    // still give 7. An empty file does open, so the error comes from the parser and not from
    // opening.
    settings.setSettingsFilePath("/etc/vigilux/empty.xml");
    EXPECT_NE(std::string::npos,
              lookupError(settings).find("could not parse xml document, parse error in line 1, "));
}

// What is no settings file fails the load at once, never opened in place: a FIFO that no writer
// opens, a folder, a file larger than any settings file.
TEST(XmlSettings, WhatIsNoSettingsFileFailsTheLoadAtOnce) {
    testkit::FifoAt fifo("/etc/vigilux/fifo.xml");
    ASSERT_TRUE(fifo.ok());
    // Ends the wait after 5 s should the load block on the FIFO, so that the test fails at the
    // check below the loop instead of hanging.
    fifo.releaseAfter(std::chrono::seconds(5));
    // Writing a file named inside makes folder.xml itself a folder.
    vigiluxtest::writeSystemFile("/etc/vigilux/folder.xml/inside", "");
    const std::string large = doc("<x type=\"int\" value=\"7\"/>");
    // Spaces after the root element are valid XML, so only the size can cause the refusal. The
    // document has 38 characters, which makes this file 38 bytes larger than ReadLimit and the
    // next one exactly ReadLimit.
    vigiluxtest::writeSystemFile("/etc/vigilux/large.xml", large + std::string(XmlSettings::ReadLimit, ' '));
    vigiluxtest::writeSystemFile("/etc/vigilux/limit.xml",
                                 large + std::string(XmlSettings::ReadLimit - large.size(), ' '));
    for (const char* path : {"/etc/vigilux/fifo.xml", "/etc/vigilux/folder.xml", "/etc/vigilux/large.xml"}) {
        SCOPED_TRACE(path);
        XmlSettings settings(path);
        EXPECT_EQ(lookupError(settings), OpenError);
    }
    EXPECT_FALSE(fifo.releasing()) << "the load waited for a writer of the FIFO";
    // A file of exactly ReadLimit bytes still loads, so the limit is inclusive.
    XmlSettings limit("/etc/vigilux/limit.xml");
    EXPECT_EQ(7, boost::get<int>(limit.getValue("x")));
}
