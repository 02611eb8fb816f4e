/* The DLL with InitDll alone (the remote type) against a native qbxd on loopback, which
 * remote_server.sh starts with one share: QBX_REMOTE_DATA names the shared data folder as this
 * machine sees it, QBX_REMOTE_SERVER the server's address. The scenario's own folders lie outside
 * the share. To have the server killed or restarted, a scenario creates QBX_REMOTE_DATA + ".kill"
 * or ".restart" and waits for the script to remove it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "result_files.h"
#include "runner.h"
#include "scenarios.h"

/* The shared data folder; points the library at the script's server (QBX_REMOTE_SERVER), as the
 * run starts with QUILBREX_SERVER unset. */
static const char* RemoteData(void) {
  const char* data = getenv("QBX_REMOTE_DATA");
  const char* server = getenv("QBX_REMOTE_SERVER");
  if (data == NULL || *data == '\0' || server == NULL) {
    Fail("remote.setup", "QBX_REMOTE_DATA is not set: run this scenario through remote_server.sh");
    return NULL;
  }
  SetEnvironmentVariableA("QUILBREX_SERVER", server);
  return data;
}

int AskServerScript(const char* data, const char* what) {
  const char* request = Id("%s.%s", data, what);
  if (!WriteTextFile(request, what)) return 0;
  for (int i = 0; i < 200; ++i) {
    if (!FileExists(request)) return 1;
    Sleep(50);
  }
  return 0;
}

void RemoteTypicalRunScenario(void) {
  const char* data = RemoteData();
  if (data == NULL) return;
  char out[MAX_PATH];
  NewScenarioFolder("out", out);

  ExpectInt("init_dll", 1, CallInitDll(0));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) {
    Fail("init.box", "%s", TakeMessages());
    return;
  }
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE ORDERS (ID INTEGER, NOTE MEMO)"));
  ExpectInt("insert", 1, CallExecDB(0, "INSERT INTO ORDERS VALUES (1, 'first'), (2, NULL)"));
  char file_name[64] = "RESULT.DBF";
  ExpectInt("select", 1, CallSelectDB(0, "SELECT * FROM ORDERS ORDER BY ID", out, file_name));
  ExpectText("select.buffer", "RESULT.FPT", file_name);
  const char* dbf_path = Id("%s", JoinPath(out, "RESULT.DBF"));
  ExpectTrue(FileExists(dbf_path) && FileExists(JoinPath(out, "RESULT.FPT")), "select.moved",
             "RESULT.DBF and RESULT.FPT are not both in %s", out);
  const char* left = OtherFiles(data, "ORDERS.qdt");
  ExpectTrue(*left == '\0', "select.data_clean", "left in the data folder: %s", left);
  DbfFile result = ReadDbf(dbf_path);
  ExpectInt("dbf.records", 2, (int)result.records);
  ExpectText("dbf.fields", "ID N 11.0, NOTE M 10.0", DbfFields(&result));
  FreeDbf(&result);

  char again[64] = "RESULT.DBF";
  ExpectInt("select_again", -98, CallSelectDB(0, "SELECT * FROM ORDERS", out, again));
  ExpectPrefix("select_again.text", "RenameFile error 183 !\r", CallGetLastErrorDB());
  ExpectInt("exec_select", 1, CallExecDB(0, "SELECT * FROM ORDERS"));
  ExpectInt("exec_bad", -1, CallExecDB(0, "SELECT * FROM NOWHERE"));
  ExpectText("exec_bad.text",
             Id("DbQuery1: Error 6002: table \"NOWHERE\" not found in data directory \"%s\"", data),
             CallGetLastErrorDB());
  ExpectInt("copy", 1, CallCopyDB(0, "ORDERS", data, "COPY.qdt"));
  ExpectTrue(FileExists(JoinPath(data, "COPY.qdt")), "copy.written", "no COPY.qdt in %s", data);
  ExpectInt("copy_outside", -1, CallCopyDB(0, "ORDERS", out, "COPY.qdt"));
  ExpectContains("copy_outside.text", "Error 5005", CallGetLastErrorDB());
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");

  /* A data folder outside the shares exists here, but the server refuses it. */
  ExpectInt("outside.init", kInitFailed, CallInitDB(out, 0));
  const char* box = TakeMessages();
  ExpectPrefix("outside.box", QBX_TEXT_INIT_DB_ERROR, box);
  ExpectContains("outside.box_names_path", Id("Error 5005: the path \"%s\"", out), box);
  CallCloseDB();
}

void RemoteServerLostScenario(void) {
  const char* data = RemoteData();
  if (data == NULL) return;
  ExpectInt("init_dll", 1, CallInitDll(0));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) return;
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE LOST (ID INTEGER)"));
  if (!ExpectTrue(AskServerScript(data, "kill"), "kill", "the server was not killed")) return;
  ExpectInt("exec_lost", -1, CallExecDB(0, "INSERT INTO LOST VALUES (1)"));
  const char* server = getenv("QBX_REMOTE_SERVER");
  ExpectContains("exec_lost.text",
                 Id("Error 5004: the connection to the server at %s was lost", server),
                 CallGetLastErrorDB());
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("close.no_box", "");
  if (!ExpectTrue(AskServerScript(data, "restart"), "restart", "the server was not restarted")) {
    return;
  }
  ExpectInt("init_again", kInitOpened, CallInitDB(data, 0));
  ExpectInt("exec_again", 1, CallExecDB(0, "INSERT INTO LOST VALUES (2)"));
  ExpectText("exec_again.value", "1", QueryValue("count", "SELECT COUNT(*) FROM LOST"));
  ExpectInt("close_again", 1, CallCloseDB());
}

/* The link to the server cut while a long statement runs (link_cut.sh puts the server and this
 * host in network namespaces of their own, joined by a link it cuts once it sees
 * QBX_REMOTE_DATA + ".cut" and the server at work): the call returns -1 within the host's wait
 * (QUILBREX_SERVER_TIMEOUT, 3 s here) with 5004 naming the address and what it waited for. The
 * host tells the script when the call came back (".returned"), and the script times it. */
void RemoteLinkCutScenario(void) {
  const char* data = RemoteData();
  if (data == NULL) return;
  const char* server = getenv("QBX_REMOTE_SERVER");
  const char* key = getenv("QBX_REMOTE_KEY_FILE");
  if (key == NULL) {
    Fail("cut.setup", "QBX_REMOTE_KEY_FILE is not set: run this scenario through link_cut.sh");
    return;
  }
  SetEnvironmentVariableA("QUILBREX_SERVER_KEY_FILE", key);
  SetEnvironmentVariableA("QUILBREX_SERVER_TIMEOUT", "3");
  ExpectInt("init_dll", 1, CallInitDll(0));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) {
    Fail("init.box", "%s", TakeMessages());
    return;
  }
  if (!ExpectTrue(WriteTextFile(Id("%s.cut", data), "cut"), "cut.ask", "cannot ask for the cut")) {
    return;
  }
  /* Minutes of work for the server, a Working frame every second meanwhile. */
  const int result = CallExecDB(
      0,
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) "
      "SELECT count(*) FROM c");
  WriteTextFile(Id("%s.returned", data), "returned");
  ExpectInt("exec_cut", -1, result);
  const char* text = CallGetLastErrorDB();
  ExpectContains("exec_cut.code", "Error 5004", text);
  ExpectContains(
      "exec_cut.text",
      Id("no answer from %s within 3 s while waiting for the result of a statement", server), text);
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("close.no_box", "");
}

/* One of QBX_HOSTS hosts (QBX_HOST_INDEX, from 1) that remote_server.sh starts at once against
 * one server: each increments a shared counter and exports its own rows, again and again, into a
 * folder of its own under the same file name as the others, and reads back its complete files.
 * The first host makes the tables; the others wait for them. Every host waits at the end, bounded,
 * for the counter to hold every host's increments. */
void RemoteHostsAtOnceScenario(void) {
  const char* data = RemoteData();
  if (data == NULL) return;
  const char* index_text = getenv("QBX_HOST_INDEX");
  const char* hosts_text = getenv("QBX_HOSTS");
  const int index = index_text != NULL ? atoi(index_text) : 0;
  const int hosts = hosts_text != NULL ? atoi(hosts_text) : 0;
  if (index < 1 || hosts < 2 || index > hosts) {
    Fail("hosts.setup", "QBX_HOSTS and QBX_HOST_INDEX are not set: run through remote_server.sh");
    return;
  }
  enum { kRounds = 40, kExports = 5 };
  char out[MAX_PATH];
  NewScenarioFolder("out", out);
  ExpectInt("init_dll", 1, CallInitDll(0));
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) {
    Fail("init.box", "%s", TakeMessages());
    return;
  }
  if (index == 1) {
    ExpectInt("create", 1,
              CallExecDB(0,
                         "CREATE TABLE COUNTER (N INTEGER); INSERT INTO COUNTER VALUES (0); "
                         "CREATE TABLE ITEMS (HOST INTEGER, R INTEGER, NOTE MEMO); "
                         "CREATE TABLE READY (X INTEGER)"));
  } else {
    int waited = 0;
    while (!FileExists(JoinPath(data, "READY.qdt")) && waited < 600) {
      Sleep(50);
      ++waited;
    }
    if (!ExpectTrue(waited < 600, "ready", "host 1 made no tables in 30 s")) return;
  }
  for (int r = 0; r < kRounds; ++r) {
    if (!ExpectInt(Id("increment.%d", r), 1, CallExecDB(0, "UPDATE COUNTER SET N = N + 1"))) {
      Fail(Id("increment.%d.text", r), "%s", CallGetLastErrorDB());
      return;
    }
    ExpectInt(Id("insert.%d", r), 1,
              CallExecDB(0, Id("INSERT INTO ITEMS VALUES (%d, %d, 'host %d round %d')", index, r,
                               index, r)));
    if (r % (kRounds / kExports) != kRounds / kExports - 1) continue;
    /* The same name as every other host's export, in a folder of this host's own. */
    char file_name[64] = "RESULT.DBF";
    if (!ExpectInt(Id("select.%d", r), 1,
                   CallSelectDB(0, Id("SELECT * FROM ITEMS WHERE HOST = %d ORDER BY R", index), out,
                                file_name))) {
      Fail(Id("select.%d.text", r), "%s", CallGetLastErrorDB());
      return;
    }
    char dbf_path[MAX_PATH];
    snprintf(dbf_path, sizeof dbf_path, "%s", JoinPath(out, "RESULT.DBF"));
    DbfFile result = ReadDbf(dbf_path);
    ExpectInt(Id("select.%d.records", r), r + 1, (int)result.records);
    for (unsigned long row = 0; row < result.records; ++row) {
      const char* host = DbfValue(&result, row, "HOST");
      ExpectText(Id("select.%d.host.%lu", r, row), Id("%d", index), host != NULL ? host : "");
    }
    FreeDbf(&result);
    ExpectTrue(DeleteFileA(dbf_path) && DeleteFileA(JoinPath(out, "RESULT.FPT")),
               Id("select.%d.taken", r), "RESULT.DBF and RESULT.FPT are not both in %s", out);
  }
  const char* want = Id("%d", hosts * kRounds);
  const char* counter = NULL;
  for (int waited = 0; waited < 300; ++waited) {
    counter = QueryValue("counter", "SELECT N FROM COUNTER");
    if (counter == NULL || strcmp(counter, want) == 0) break;
    Sleep(100);
  }
  ExpectText("counter", want, counter != NULL ? counter : "");
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");
}
