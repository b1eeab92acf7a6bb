/*
 * Checks the XML property list reader and writer and the job definitions read from such documents,
 * all in memory and without starting a job. Most job definition documents are produced by the
 * writer, so those tests depend on the round trip checked first. Errors of syntax and of job
 * content both surface as PropertyListError.
 */
#include <gtest/gtest.h>

#include "launchd/JobDefinition.h"
#include "launchd/PropertyList.h"

using namespace launchd;

TEST(PropertyList, WrittenDocumentsReadBack) {
  // Covers what a writer can easily get wrong: characters that need escaping, both booleans, a
  // negative number, empty containers, and UTF-8 sequences of two and four bytes.
  const PropertyListValue value(PropertyListDictionary{
      {"Label", "a & <b> \"c\""},
      {"List", PropertyListArray{"x", true, false, std::int64_t{-42}}},
      {"Empty", PropertyListArray{}},
      {"Nested", PropertyListDictionary{{"k", PropertyListDictionary{}}}},
      {"Unicode", "gr\xc3\xbc\xc3\x9f \xf0\x9f\x90\xb3"},
  });
  EXPECT_EQ(readXMLPropertyList(writeXMLPropertyList(value)), value);
}

TEST(PropertyList, ReadsTheUsualVariations) {
  // The declaration, document type, comment and line breaks between elements must not affect the
  // value. &#65; is decimal for A and &#x42; hexadecimal for B, so the first string starts with
  // "AB"; <string/> is an empty string, not a missing value.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist SYSTEM \"plist.dtd\">\n<!-- a comment -->\n"
      "<plist version=\"1.0\"><dict>\r\n<key>A</key><string>&#65;&#x42;&lt;&gt;&amp;&quot;&apos;</string>"
      "<key>B</key><string/><key>C</key><integer>7</integer><key>D</key><true/></dict></plist>\n";
  EXPECT_EQ(readXMLPropertyList(document),
            PropertyListValue(
                PropertyListDictionary{{"A", "AB<>&\"'"}, {"B", ""}, {"C", std::int64_t{7}}, {"D", true}}));
}

TEST(PropertyList, MalformedDocumentsAreRejected) {
  std::string nested = "<plist>";
  // A hundred arrays are opened and none is closed; the reader has to answer this with its own
  // error too.
  for (int i = 0; i < 100; ++i) nested += "<array>";
  // U+D800 is a surrogate and no character on its own, so its reference is refused like an unknown
  // entity. The <data> element is refused although its content is valid base64. The last entry
  // points into `nested`, which must stay unchanged while the array is used.
  const char* cases[] = {
      "",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>a</string></dict></plist>",
      "<plist><string>a</plist>",
      "<plist><string>&bogus;</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><integer>1x</integer></plist>",
      "<plist><data>AA==</data></plist>",
      "<plist><string>a</string></plist><extra/>",
      "<plist><string>a</string>",
      nested.c_str(),
  };
  for (const char* document : cases)
    EXPECT_THROW(readXMLPropertyList(document), PropertyListError) << document;
}

TEST(JobDefinition, ReadsTheJobKeys) {
  // MachServices is a dictionary in the document, but the definition keeps only its keys as a list
  // of names. LimitLoadToSessionType is accepted without being checked below.
  const auto job =
      JobDefinition::fromPropertyList(writeXMLPropertyList(PropertyListValue(PropertyListDictionary{
          {"Label", "a.b"},
          {"ProgramArguments", PropertyListArray{"/bin/x", "start"}},
          {"EnvironmentVariables", PropertyListDictionary{{"K", "V"}}},
          {"RunAtLoad", true},
          {"KeepAlive", false},
          {"MachServices", PropertyListDictionary{{"s.one", true}}},
          {"LimitLoadToSessionType", PropertyListArray{"Aqua"}},
      })));
  EXPECT_EQ(job.label, "a.b");
  EXPECT_EQ(job.programArguments, (std::vector<std::string>{"/bin/x", "start"}));
  EXPECT_EQ(job.environment, (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_TRUE(job.runAtLoad);
  EXPECT_FALSE(job.keepAlive);
  EXPECT_EQ(job.machServices, std::vector<std::string>{"s.one"});

  // Program without ProgramArguments becomes an argument list with that one entry.
  const auto programOnly = JobDefinition::fromPropertyList(
      writeXMLPropertyList(PropertyListValue(PropertyListDictionary{{"Label", "p"}, {"Program", "/bin/p"}})));
  EXPECT_EQ(programOnly.programArguments, std::vector<std::string>{"/bin/p"});
}

TEST(JobDefinition, RejectsJobsItCannotRun) {
  const PropertyListValue arguments = PropertyListArray{"/bin/x"};
  // The label also names the job's directory in the runtime directory, where "a/b" or ".." would
  // lead to another place. The later rows have a good label but no program, or a value of the
  // wrong type: the string "yes" does not pass for a boolean.
  const PropertyListDictionary cases[] = {
      {{"ProgramArguments", arguments}},
      {{"Label", "a b"}, {"ProgramArguments", arguments}},
      {{"Label", "a/b"}, {"ProgramArguments", arguments}},
      {{"Label", ".."}, {"ProgramArguments", arguments}},
      {{"Label", "x"}},
      {{"Label", "x"}, {"ProgramArguments", PropertyListArray{true}}},
      {{"Label", "x"}, {"ProgramArguments", arguments}, {"RunAtLoad", "yes"}},
      {{"Label", "x"}, {"ProgramArguments", arguments}, {"EnvironmentVariables", PropertyListArray{}}},
  };
  for (const auto& dictionary : cases)
    EXPECT_THROW(JobDefinition::fromPropertyList(writeXMLPropertyList(PropertyListValue(dictionary))),
                 PropertyListError);
  // This document is well-formed, but a job has to be a dictionary at the top level.
  EXPECT_THROW(JobDefinition::fromPropertyList("<plist><array/></plist>"), PropertyListError);
}
