/*
 * Runs the built provforge program as a separate process and judges it by exit status, error text
 * and the files it leaves. The fixture gives each test a directory with an output path in it, and
 * provforge() puts the arguments together and starts the program. Between them the tests cover a
 * full conversion against a stored result, each failure status with the old output kept, and the
 * smallest valid document.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/RunProgram.h"
#include "testing/TestRoot.h"

namespace {

const std::string kData = PROVFORGE_TEST_DATA;

// The caller's arguments follow --debug in their given order, which matters for tests that repeat
// an option.
testkit::RunResult provforge(const std::vector<std::string>& args) {
    // --debug: the console copy of the log carries the warnings to the terminal.
    std::vector<std::string> all{"--debug"};
    all.insert(all.end(), args.begin(), args.end());
    return testkit::runProgram("tools/provforge/provforge", all);
}

// Counts directory entries of every kind, so a leftover with an unexpected name is noticed too.
size_t filesIn(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

class ProvforgeRun : public ::testing::Test {
protected:
    // Only the paths are prepared here; out.xml does not exist until a test or the program writes
    // it.
    void SetUp() override {
        m_dir = testkit::root() + "/pf";
        std::filesystem::create_directories(m_dir);
        m_out = m_dir + "/out.xml";
    }
    // Files made here share the directory with the output, so a test that also counts entries has
    // to include them.
    std::string input(const std::string& name, const std::string& content) {
        std::string path = m_dir + "/" + name;
        testkit::writeFile(path, content);
        return path;
    }
    std::string m_dir;
    std::string m_out;
};

}  // namespace

// Compares the output byte for byte, so a change in indentation or property order fails as much as
// a wrong value does.
TEST_F(ProvforgeRun, ConvertsFixtureToGoldenDocument) {
    // The output option comes first on purpose: the order of the two options must not matter.
    auto r = provforge({"--output=" + m_out, "--input=" + kData + "/providers.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::readFile(m_out), testkit::readFile(kData + "/providers.golden.xml"));
    // The input is read from the data directory, so out.xml is the only entry expected here.
    EXPECT_EQ(filesIn(m_dir), 1u) << "temporary file left behind";
    // These texts cover both kinds of report, a subset or code that is skipped and a field that is
    // missing or empty while the provider stays.
    for (const char* warning :
         {"warning: country  276 not found in ISO 3166-1 conversion table, skipping",
          "warning: SubSetName missing or empty in GlobalProviderConnectionSubSet, skipping",
          "warning: duplicate provider subset for b in DEU, skipping",
          "warning: MobileNetworkCode '' for provider b in DEU is not 2 or 3 digits, skipping",
          "warning: MobileNetworkCode '02,310260' for provider b in DEU is not 2 or 3 digits, skipping",
          "warning: HomeNetworkIdentity '4044' for provider A in IND is not 5 or 6 digits, skipping",
          "warning: AccessPointName missing for provider NoApn in GBR",
          "warning: AutoDNS empty for provider A in IND", "warning: assume AutoDNS=true",
          "Country ERI has no MCC code!"}) {
        EXPECT_NE(r.err.find(warning), std::string::npos) << warning << "\n" << r.err;
    }
}

// Each row gives the arguments, the exit status and a part of the message. "--input" and
// "--outputx=" do not match an accepted prefix and end with 1, while "--input=" matches but leaves
// the value empty and ends with 2. The file name "missing=.xml" shows that the value is cut at the
// first equals sign only.
TEST_F(ProvforgeRun, ErrorsExitWithTheirStatusAndKeepTheOldOutput) {
    std::string valid = kData + "/providers.xml";
    // The two prefix files are well-formed XML, so they pass the parser and fail at the root
    // lookup with status 4.
    std::string noPrefix = input("noprefix.xml", "<GPCS Date='x'><GPCSData/></GPCS>");
    std::string otherPrefix = input("other.xml", "<g:GPCS/>");
    std::string noList = input("nolist.xml", "<gpcs:GPCS><GPCSData/></gpcs:GPCS>");
    // The unclosed elements make the parser itself fail, which is status 3 and comes before any
    // look at the root.
    std::string broken = input("broken.xml", "<gpcs:GPCS><GPCSData>");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{}, 2, "missing program parameters (--input=input_file.xml --output=output_file.xml)"},
        {{"--input=" + valid}, 2, "missing program parameters"},
        {{"--input=", "--output=" + m_out}, 2, "missing program parameters"},
        {{"--input=" + valid, "--input", "--output=" + m_out}, 1, "Unknown command line parameter, exiting!"},
        {{"--outputx=" + m_out, "--input=" + valid}, 1, "Unknown command line parameter, exiting!"},
        {{"--input=" + m_dir + "/missing=.xml", "--output=" + m_out},
         3,
         "failed to parse " + m_dir + "/missing=.xml"},
        {{"--input=" + broken, "--output=" + m_out}, 3, "failed to parse " + broken},
        {{"--input=" + noPrefix, "--output=" + m_out}, 4, "GPCS creation date missing"},
        {{"--input=" + otherPrefix, "--output=" + m_out}, 4, "GPCS creation date missing"},
        {{"--input=" + noList, "--output=" + m_out}, 5, "could not convert GPCS list"},
        {{"--input=" + valid, "--output=" + m_dir + "/no/such/dir/out.xml"}, 6, "could not save output file"},
    };
    for (const Case& c : cases) {
        // The output is reset before each run, so content damaged by one row cannot be blamed on
        // the next.
        testkit::writeFile(m_out, "old");
        auto r = provforge(c.args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find("ERROR: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // In the last row the program writes to another path, so this file is untouched there in
        // any case; in the other rows with an output it is the target itself.
        EXPECT_EQ(testkit::readFile(m_out), "old");
    }
}

// An empty list is a success with a frame that holds only ConfigVersion, so PropertyCount is 1.
// The root has no Date, which leaves CreationDate empty but present.
TEST_F(ProvforgeRun, EmptyListAndMissingDateGiveTheFrameAlone) {
    std::string in =
        input("empty.xml",
              "<gpcs:GPCS><GPCSData><GPCSData.GlobalProviderConnectionSubSets/></GPCSData></gpcs:GPCS>");
    // The later option wins, and a relative output path follows --datapath=.
    auto r = provforge(
        {"--input=" + m_dir + "/none.xml", "--input=" + in, "--datapath=" + m_dir, "--output=rel.xml"});
    // The first --input names a file that does not exist, so status 0 also shows that the later
    // value replaced it.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::readFile(m_dir + "/rel.xml"),
              "<?xml version=\"1.0\"?>\n"
              "<TelSG>\n"
              "\t<TelSG_Configuration>\n"
              "\t\t<cereal_class_version>1</cereal_class_version>\n"
              "\t\t<CreationDate></CreationDate>\n"
              "\t\t<PredefinedInternetConfig>\n"
              "\t\t\t<cereal_class_version>1</cereal_class_version>\n"
              "\t\t\t<Property>\n"
              "\t\t\t\t<cereal_class_version>1</cereal_class_version>\n"
              "\t\t\t\t<name>ConfigVersion</name>\n"
              "\t\t\t\t<type>Integer</type>\n"
              "\t\t\t\t<value>1</value>\n"
              "\t\t\t</Property>\n"
              "\t\t\t<PropertyCount>1</PropertyCount>\n"
              "\t\t</PredefinedInternetConfig>\n"
              "\t</TelSG_Configuration>\n"
              "</TelSG>\n");
}
