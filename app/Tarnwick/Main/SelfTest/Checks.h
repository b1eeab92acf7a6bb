// The operations of the 42 checks, by the file that holds them. Each passes
// by returning and fails by throwing.
#pragma once

namespace SelfTest::Checks {

// PlatformStateChecks.cpp
void systemState();    // 1
void defaultKernel();  // 2
// PlatformListingChecks.cpp
void listings();            // 3
void volumeCreateDelete();  // 4
void fileBrowser();         // 5
// ContainerLifecycleChecks.cpp
void containerLifecycle();  // 6
void recreatePrefill();     // 7
// ConfigurationChecks.cpp
void configStoreRoundTrip();  // 8
void logLevelParsing();       // 9
// RunRoutingCheck.cpp
void runRouting();  // 10
// LiveRunChecks.cpp
void liveRun();           // 11
void cidfile();           // 12
void retainedExitCode();  // 13
void imageExists();       // 14
// ComposeParsingChecks.cpp
void composeParsing();   // 15
void composeProfiles();  // 16
// ComposeFileChecks.cpp
void composeDiscovery();           // 17
void composeInterpolationEdges();  // 18
void composeDotenv();              // 19
// ComposeKeyChecks.cpp
void composeBuildParsing();       // 20
void composeEnvFileEntrypoint();  // 21
void composeStopKeys();           // 22
// ComposeUpChecks.cpp
void composeUpConditions();  // 23
// ComposeReuseCheck.cpp
void composeRecreateReuse();  // 24
// ComposeHostsCheck.cpp
void composeHosts();  // 25
// ComposeUpDownCheck.cpp
void composeUpPsDown();  // 26
// ComposeFailureChecks.cpp
void composeFailureTeardown();      // 27
void composeFailureSparesReused();  // 28
// ComposeLogsCheck.cpp
void composeLogs();  // 29
// ComposeLifecycleCheck.cpp
void composeLifecycle();  // 30
// RegistryInspectChecks.cpp
void registryLogin();     // 31
void deepLink();          // 32
void inspectContainer();  // 33
void exportContainer();   // 34
// StopReasonChecks.cpp
void stopReasonKernel();   // 35
void stopReasonRosetta();  // 36
void stopReasonLiveOOM();  // 42
// PlatformVersionChecks.cpp
void friendlyStartError();      // 37
void platformVersionParsing();  // 38
void platformResolution();      // 39
void platformVersionProbe();    // 40
void statusDotPulse();          // 41

}  // namespace SelfTest::Checks
