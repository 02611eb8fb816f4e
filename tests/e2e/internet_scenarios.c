/* The DLL with every server type (SetAllServerTypes(1)) against a native qbxd that listens for
 * TLS beside its plain port, which remote_server.sh starts with a certificate of the test's own:
 * QBX_INTERNET_SERVER names its TLS port as localhost:PORT, QBX_INTERNET_CA the CA file to trust.
 * Which type served shows in CopyDB to a folder outside the share: the server refuses it (5005),
 * the local engine writes it. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "exports.h"
#include "result_files.h"
#include "runner.h"
#include "scenarios.h"

/* The shared data folder; points the Internet type at the script's TLS port and the remote type
 * at `remote` (NULL: a port where nothing listens). */
static const char* InternetData(const char* remote) {
  const char* data = getenv("QBX_REMOTE_DATA");
  const char* internet = getenv("QBX_INTERNET_SERVER");
  const char* ca = getenv("QBX_INTERNET_CA");
  if (data == NULL || internet == NULL || ca == NULL) {
    Fail("internet.setup",
         "QBX_INTERNET_SERVER is not set: run this scenario through "
         "remote_server.sh with a certificate folder");
    return NULL;
  }
  SetEnvironmentVariableA("QUILBREX_SERVER", remote != NULL ? remote : "127.0.0.1:1");
  SetEnvironmentVariableA("QUILBREX_INTERNET_SERVER", internet);
  SetEnvironmentVariableA("QUILBREX_INTERNET_CA", ca);
  return data;
}

/* 1 when a server served the open database, 0 when the local engine did. The server's refusal
 * leaves DbTable1 open, so no CopyDB may follow it before CloseDB. */
static int ServedByServer(const char* id) {
  char out[MAX_PATH];
  NewScenarioFolder(id, out);
  ExpectInt(Id("%s.table", id), 1, CallExecDB(0, "CREATE TABLE WHO (ID INTEGER)"));
  const int result = CallCopyDB(0, "WHO", out, "WHO.qdt");
  CallExecDB(0, "DROP TABLE WHO");
  return result == -1 && strstr(CallGetLastErrorDB(), "Error 5005") != NULL;
}

void InternetTypicalRunScenario(void) {
  const char* data = InternetData(NULL);
  if (data == NULL) return;
  char out[MAX_PATH];
  NewScenarioFolder("out", out);
  ExpectInt("init_dll", 1, CallInitDll(0));
  ExpectInt("all_types", 1, CallSetAllServerTypes(1));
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
  DbfFile result = ReadDbf(dbf_path);
  ExpectInt("dbf.records", 2, (int)result.records);
  ExpectText("dbf.fields", "ID N 11.0, NOTE M 10.0", DbfFields(&result));
  FreeDbf(&result);
  ExpectInt("exec_bad", -1, CallExecDB(0, "SELECT * FROM NOWHERE"));
  ExpectText("exec_bad.text",
             Id("DbQuery1: Error 6002: table \"NOWHERE\" not found in data directory \"%s\"", data),
             CallGetLastErrorDB());
  ExpectInt("copy", 1, CallCopyDB(0, "ORDERS", data, "COPY.qdt"));
  ExpectTrue(FileExists(JoinPath(data, "COPY.qdt")), "copy.written", "no COPY.qdt in %s", data);
  ExpectTrue(ServedByServer("who"), "served_over_tls", "the local engine served");
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");
}

void InternetUntrustedScenario(void) {
  const char* data = InternetData(NULL);
  if (data == NULL) return;
  ExpectInt("all_types", 1, CallSetAllServerTypes(1));
  /* The server's certificate comes from another CA: the Internet type fails, the local one
   * serves. */
  if (!ExpectInt("init", kInitOpened, CallInitDB(data, 0))) {
    Fail("init.box", "%s", TakeMessages());
    return;
  }
  ExpectTrue(!ServedByServer("who"), "served_locally", "a server served");
  ExpectInt("exec", 1, CallExecDB(0, "CREATE TABLE LOCAL1 (ID INTEGER)"));
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("no_boxes", "");
}

void InternetAfterRemoteScenario(void) {
  const char* data = InternetData(getenv("QBX_REMOTE_SERVER"));
  if (data == NULL) return;
  ExpectInt("init_dll", 1, CallInitDll(0));
  ExpectInt("remote.init", kInitOpened, CallInitDB(data, 0));
  ExpectTrue(ServedByServer("remote.who"), "remote.served", "the local engine served");
  ExpectInt("remote.close", 1, CallCloseDB());
  /* The remote type goes down: the Internet type serves the next opening. */
  SetEnvironmentVariableA("QUILBREX_SERVER", "127.0.0.1:1");
  ExpectInt("all_types", 1, CallSetAllServerTypes(1));
  if (!ExpectInt("internet.init", kInitOpened, CallInitDB(data, 0))) {
    Fail("internet.box", "%s", TakeMessages());
    return;
  }
  ExpectTrue(ServedByServer("internet.who"), "internet.served", "the local engine served");
  ExpectInt("create", 1, CallExecDB(0, "CREATE TABLE LOST (ID INTEGER)"));
  /* The Internet server lost mid-session: named as the remote type's would be. */
  if (!ExpectTrue(AskServerScript(data, "kill"), "kill", "the server was not killed")) return;
  ExpectInt("exec_lost", -1, CallExecDB(0, "INSERT INTO LOST VALUES (1)"));
  ExpectContains(
      "exec_lost.text",
      Id("Error 5004: the connection to the server at %s was lost", getenv("QBX_INTERNET_SERVER")),
      CallGetLastErrorDB());
  ExpectInt("close", 1, CallCloseDB());
  ExpectMessages("close.no_box", "");
  CallInitDll(0);
}
