/*
 * Checks the XML property list reader and writer: a value must survive being written and read
 * back, hand-written XML must give the expected value, and broken documents must throw
 * PropertyListError.
 */
#include <gtest/gtest.h>

#include "VantrelOS/PropertyList.h"

using namespace VantrelOS;

TEST(PropertyList, WrittenDocumentsReadBack) {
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
  // Both forms of character reference are covered: decimal 65 is A and hexadecimal 42 is B, so the
  // string under A starts with "AB" before the five named entities.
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
  // Built in full before the table takes its c_str(), because appending later could move the
  // buffer and leave that pointer dangling.
  for (int i = 0; i < 100; ++i) nested += "<array>";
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
