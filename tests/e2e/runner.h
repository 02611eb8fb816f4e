/* A small test runner for the Windows host: named scenarios, each made of cases that print
 * "PASS <scenario>/<id>" or "FAIL <scenario>/<id>: <why>", a work folder per run and per scenario,
 * and the message log that replaces the library's message boxes. */
#ifndef QBX_TESTS_E2E_RUNNER_H_
#define QBX_TESTS_E2E_RUNNER_H_

#include <stddef.h>

typedef struct Scenario {
  const char* name;
  void (*run)(void);
} Scenario;

/* Run lifecycle, driven by main. StartRun makes the work folder and points QUILBREX_MESSAGE_LOG
 * at a file in it; FinishRun prints "N passed, M failed", removes the work folder when nothing
 * failed, and returns the process exit code. */
int StartRun(void);
void BeginScenario(const char* name);
void EndScenario(void);
int FinishRun(void);

/* Case results. `id` names the case within the running scenario. */
void Pass(const char* id);
void Fail(const char* id, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ExpectTrue(int condition, const char* id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int ExpectInt(const char* id, int expected, int actual);
/* Texts are compared byte for byte; a null `actual` never matches. */
int ExpectText(const char* id, const char* expected, const char* actual);
int ExpectPrefix(const char* id, const char* prefix, const char* actual);
int ExpectContains(const char* id, const char* part, const char* actual);

/* A formatted text that lives for the next 64 calls: for case ids and paths. */
const char* Id(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The message boxes shown since the last call, each text followed by "\n" ("" when none); the
 * log is emptied. The text lives until the next call. */
const char* TakeMessages(void);
/* Takes the messages and compares them with `expected` exactly. */
int ExpectMessages(const char* id, const char* expected);

/* The run's work folder, and a fresh empty folder for the running scenario (Windows paths without
 * a trailing backslash). */
const char* WorkDir(void);
const char* ScenarioDir(void);
/* dir + "\" + name, valid for the next 64 calls of Id or JoinPath. */
const char* JoinPath(const char* dir, const char* name);
int MakeDirectory(const char* path);
/* Makes the folder `name` in the scenario's folder and copies its path into out[MAX_PATH]. */
const char* NewScenarioFolder(const char* name, char* out);
int WriteTextFile(const char* path, const char* text);

#endif /* QBX_TESTS_E2E_RUNNER_H_ */
