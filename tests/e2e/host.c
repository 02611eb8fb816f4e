/* The Windows host of the end-to-end tests: loads quilbrexAds.dll as any host program does and runs
 * named scenarios against it. With no arguments it runs every scenario in one process, in table
 * order; with names it runs just those (ctest runs each scenario alone, in a fresh process, and
 * all of them together). "--list" prints the names. */
#include <stdio.h>
#include <string.h>

#include "exports.h"
#include "runner.h"
#include "scenarios.h"

/* The CMakeLists of this folder reads the names from this table: one entry a line. */
static const Scenario kScenarios[] = {
    {"closed_state", ClosedStateScenario},
    {"calling_convention", CallingConventionScenario},
    {"version_resource", VersionResourceScenario},
    {"server_types", ServerTypesScenario},
    {"missing_directory", MissingDirectoryScenario},
    {"local_lifecycle", LocalLifecycleScenario},
    {"data_directory_forms", DataDirectoryFormsScenario},
    {"remote_without_server", RemoteWithoutServerScenario},
    {"exec_and_copy", ExecAndCopyScenario},
    {"typical_run", TypicalRunScenario},
    {"memo_file_moves", MemoFileMovesScenario},
    {"host_code_page", HostCodePageScenario},
};
enum { kScenarioCount = sizeof kScenarios / sizeof kScenarios[0] };

/* Scenarios that need a server: run by name only, through remote_server.sh. */
static const Scenario kServerScenarios[] = {
    {"remote_typical_run", RemoteTypicalRunScenario},       /* server */
    {"remote_server_lost", RemoteServerLostScenario},       /* server */
    {"remote_link_cut", RemoteLinkCutScenario},             /* server, network namespaces */
    {"remote_hosts_at_once", RemoteHostsAtOnceScenario},    /* server */
    {"internet_typical_run", InternetTypicalRunScenario},   /* server */
    {"internet_untrusted", InternetUntrustedScenario},      /* server */
    {"internet_after_remote", InternetAfterRemoteScenario}, /* server */
};
enum { kServerScenarioCount = sizeof kServerScenarios / sizeof kServerScenarios[0] };

/* Scenarios that need a locale of their own: run by name only, ctest sets the locale. */
static const Scenario kLocaleScenarios[] = {
    {"double_byte_paths", DoubleBytePathsScenario}, /* code page 932 */
};
enum { kLocaleScenarioCount = sizeof kLocaleScenarios / sizeof kLocaleScenarios[0] };

static void RunScenario(const Scenario* scenario) {
  BeginScenario(scenario->name);
  scenario->run();
  /* The next scenario starts with nothing open, whatever this one left. */
  CallCloseDB();
  EndScenario();
}

static const Scenario* FindScenario(const char* name) {
  for (int i = 0; i < kScenarioCount; ++i) {
    if (strcmp(kScenarios[i].name, name) == 0) return &kScenarios[i];
  }
  for (int i = 0; i < kServerScenarioCount; ++i) {
    if (strcmp(kServerScenarios[i].name, name) == 0) return &kServerScenarios[i];
  }
  for (int i = 0; i < kLocaleScenarioCount; ++i) {
    if (strcmp(kLocaleScenarios[i].name, name) == 0) return &kLocaleScenarios[i];
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    for (int i = 0; i < kScenarioCount; ++i) printf("%s\n", kScenarios[i].name);
    return 0;
  }
  if (StartRun() && LoadExports("quilbrexAds.dll")) {
    if (argc < 2) {
      for (int i = 0; i < kScenarioCount; ++i) RunScenario(&kScenarios[i]);
    }
    for (int i = 1; i < argc; ++i) {
      const Scenario* scenario = FindScenario(argv[i]);
      if (scenario != NULL) {
        RunScenario(scenario);
      } else {
        Fail(Id("select.%s", argv[i]), "no scenario of that name (see --list)");
      }
    }
  }
  return FinishRun();
}
