/*
 * Checks how a launchd job is read from a property list and which lists are refused. Most inputs
 * are built as dictionaries, written out as XML and parsed again, so the tests pass through the
 * writer as well as the reader.
 */
#include <gtest/gtest.h>

#include "VantrelOS/PropertyList.h"
#include "launchd/JobDefinition.h"

using namespace launchd;
using namespace VantrelOS;

TEST(JobDefinition, ReadsTheJobKeys) {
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

  // Program alone becomes a one-element argument list, so code that starts jobs needs to look at
  // programArguments only.
  const auto programOnly = JobDefinition::fromPropertyList(
      writeXMLPropertyList(PropertyListValue(PropertyListDictionary{{"Label", "p"}, {"Program", "/bin/p"}})));
  EXPECT_EQ(programOnly.programArguments, std::vector<std::string>{"/bin/p"});
}

TEST(JobDefinition, RejectsJobsItCannotRun) {
  const PropertyListValue arguments = PropertyListArray{"/bin/x"};
  // Each case breaks one rule: a missing label, a space, a slash or ".." as label, nothing to run,
  // or a value of the wrong type.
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
  // Written by hand because the root must be an array, which is valid XML but no job.
  EXPECT_THROW(JobDefinition::fromPropertyList("<plist><array/></plist>"), PropertyListError);
}
