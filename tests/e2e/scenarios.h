/* The scenarios the Windows host runs, and the fixed texts of the library they compare against. */
#ifndef QBX_TESTS_E2E_SCENARIOS_H_
#define QBX_TESTS_E2E_SCENARIOS_H_

#include "library/texts.h"

/* Open results of InitDB. */
enum { kInitOpened = 103, kInitFailed = -1, kInitNoDirectory = -2, kNotOpen = -99 };

/* Values a reserved argument is called with: every one must give the same results. */
extern const int kReservedValues[3];
#define QBX_RESERVED_COUNT 3

/* Points QUILBREX_SERVER at a loopback port nobody listens on; returns the "host:port" set. */
const char* PointServerAtClosedPort(void);

/* Lifecycle: opening and closing, server types, the texts of getLastErrorDB. */
void ClosedStateScenario(void);
void CallingConventionScenario(void);
void VersionResourceScenario(void);
void ServerTypesScenario(void);
void MissingDirectoryScenario(void);
void LocalLifecycleScenario(void);
void DataDirectoryFormsScenario(void);
void RemoteWithoutServerScenario(void);

/* Statements and copies: ExecDB's results and texts, transactions across calls, CopyDB's new
 * table used through a second connection. */
void ExecAndCopyScenario(void);
/* A host's typical run: SelectDB's results moved and read back byte by byte, a refused move. */
void TypicalRunScenario(void);
/* The memo file's move where its name or its target differ from the table's. */
void MemoFileMovesScenario(void);
/* The code page mark and date in a result's header, the host's bytes in its texts. */
void HostCodePageScenario(void);
void DoubleBytePathsScenario(void); /* in a Japanese locale */

/* Through a native qbxd that remote_server.sh runs: a host's typical run with InitDll alone, and
 * the server killed in the middle of a session, then restarted. */
void RemoteTypicalRunScenario(void);
void RemoteServerLostScenario(void);
void RemoteLinkCutScenario(void);
/* One of several hosts at once against one server (remote_server.sh with QBX_HOSTS): a shared
 * counter incremented by all, exports of one name into folders of each host's own. */
void RemoteHostsAtOnceScenario(void);

/* Through a native qbxd that also listens for TLS (remote_server.sh with a certificate): a
 * host's typical run with every type while the remote type is down; a certificate from another
 * CA refused and the local type used next; the remote type serving, then down, the Internet type
 * serving and then lost. */
void InternetTypicalRunScenario(void);
void InternetUntrustedScenario(void);
void InternetAfterRemoteScenario(void);

/* Asks remote_server.sh for `what` ("kill", "restart") and waits at most 10 s for it; 1 when
 * done. */
int AskServerScript(const char* data, const char* what);

#endif /* QBX_TESTS_E2E_SCENARIOS_H_ */
