// qbxd, the database server: reads its command line, loads the key and the TLS certificate, and
// runs the listeners.
//   qbxd --share CLIENT-PATH=SERVER-DIRECTORY [--share ...] [--listen HOST:PORT]
//        [--listen-tls HOST:PORT --tls-cert FILE --tls-key FILE] [--key-file FILE]
//        [--max-clients N] [--max-pending N] [--max-pending-per-address N]
//        [--hello-timeout SECONDS] [--idle-timeout SECONDS]
//   qbxd --config FILE [more options]
//   qbxd --new-key FILE
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/auth.h"
#include "net/protocol.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "os/process.h"
#include "server/log.h"
#include "server/options_file.h"
#include "server/server.h"

namespace {

// The usage text; the default address goes where it says "%s".
constexpr char kUsage[] =
    "usage: qbxd --share CLIENT-PATH=SERVER-DIRECTORY [--share ...] [--listen HOST:PORT]\n"
    "            [--listen-tls HOST:PORT --tls-cert FILE --tls-key FILE] [--key-file FILE]\n"
    "            [--max-clients N] [--max-pending N] [--max-pending-per-address N]\n"
    "            [--hello-timeout SECONDS] [--idle-timeout SECONDS]\n"
    "       qbxd --config FILE [more options]\n"
    "       qbxd --new-key FILE\n"
    "Serves the data directories of the shares to the library's remote and Internet server\n"
    "types.\n"
    "  --share          maps the path client machines use for a folder (its prefix, compared\n"
    "                   without regard to case and to \\ versus /) to the server's directory\n"
    "  --listen         address to listen on (default %s, unless only --listen-tls\n"
    "                   is given); any address other than loopback requires --key-file\n"
    "  --listen-tls     address to listen on for TLS clients (the Internet type), beside or\n"
    "                   instead of --listen; any address other than loopback requires --key-file\n"
    "  --tls-cert       the TLS listener's certificate chain (PEM, the server's own first)\n"
    "  --tls-key        its private key (PEM, unencrypted), readable by its owner only\n"
    "  --key-file       a file of one line of at least 32 characters, readable by its owner\n"
    "                   only; clients prove it through QUILBREX_SERVER_KEY_FILE\n"
    "  --max-clients    clients served at once (default 256); more are refused as busy\n"
    "  --max-pending    of those, the most that have not passed their hello and key yet\n"
    "                   (default a quarter of --max-clients); more are refused as busy\n"
    "  --max-pending-per-address\n"
    "                   of those, the most from one address (default 8)\n"
    "  --hello-timeout  seconds a new client has from its connect to pass its hello and key\n"
    "                   (default 5)\n"
    "  --idle-timeout   seconds a client may stay silent between requests (default 1800)\n"
    "  --config         reads options from FILE, one a line as NAME = VALUE (the option's\n"
    "                   name without --, e.g. share = Z:\\data=/srv/data; # begins a comment);\n"
    "                   with it, a server of no share runs and refuses every data directory\n"
    "  --new-key        writes a fresh random key to FILE (mode 0600) and exits\n";

void PrintUsage(std::FILE* out) { std::fprintf(out, kUsage, qbx::net::DefaultAddress().c_str()); }

// The options a settings file may hold: all but --config and --new-key.
const std::set<std::string> kFileOptions = {
    "share",         "listen",      "listen-tls",
    "tls-cert",      "tls-key",     "key-file",
    "max-clients",   "max-pending", "max-pending-per-address",
    "hello-timeout", "idle-timeout"};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "qbxd: %s\n", problem.c_str());
  PrintUsage(stderr);
  return 2;
}

bool ParseCount(const std::string& text, int low, int high, int* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 9) {
    return false;
  }
  *value = std::atoi(text.c_str());
  return *value >= low && *value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  qbx::server::ServerSettings settings;
  std::string key_file, tls_cert, tls_key;
  bool listen_given = false;
  std::vector<std::string> config_files;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string option = args[i];
    if (option == "--help" || option == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (i + 1 >= args.size()) return Usage(option + " needs a value");
    const std::string value = args[++i];
    int count = 0;
    if (option == "--new-key") {
      std::string key;
      try {
        key = qbx::net::NewKey();
      } catch (const qbx::net::NetError& e) {
        std::fprintf(stderr, "qbxd: %s\n", e.what());
        return 1;
      }
      const qbx::os::Status written = qbx::os::WritePrivateFile(value, key + "\n");
      if (!written.ok()) {
        std::fprintf(stderr, "qbxd: cannot write the key file \"%s\": %s\n", value.c_str(),
                     written.message().c_str());
        return 1;
      }
      std::fprintf(stderr, "qbxd: wrote a new key to \"%s\"\n", value.c_str());
      return 0;
    } else if (option == "--config") {
      // The file's options take the place of --config FILE, so options after it add to them or
      // override them.
      std::vector<std::string> words;
      try {
        words = qbx::server::ReadOptionsFile(value, kFileOptions);
      } catch (const qbx::Exception& e) {
        std::fprintf(stderr, "qbxd: %s\n", e.what());
        return 2;
      }
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.begin(), words.end());
      config_files.push_back(value);
    } else if (option == "--share") {
      try {
        settings.shares.Add(value);
      } catch (const qbx::Exception& e) {
        return Usage(e.what());
      }
    } else if (option == "--listen") {
      settings.listen = value;
      listen_given = true;
    } else if (option == "--listen-tls") {
      settings.listen_tls = value;
    } else if (option == "--tls-cert") {
      tls_cert = value;
    } else if (option == "--tls-key") {
      tls_key = value;
    } else if (option == "--key-file") {
      key_file = value;
    } else if (option == "--max-clients") {
      if (!ParseCount(value, 1, 100000, &count)) return Usage("--max-clients takes 1 to 100000");
      settings.max_clients = count;
    } else if (option == "--max-pending") {
      if (!ParseCount(value, 1, 100000, &count)) return Usage("--max-pending takes 1 to 100000");
      settings.max_pending = count;
    } else if (option == "--max-pending-per-address") {
      if (!ParseCount(value, 1, 100000, &count)) {
        return Usage("--max-pending-per-address takes 1 to 100000");
      }
      settings.max_pending_per_address = count;
    } else if (option == "--hello-timeout") {
      if (!ParseCount(value, 1, 3600, &count)) return Usage("--hello-timeout takes 1 to 3600");
      settings.hello_timeout_ms = count * 1000;
    } else if (option == "--idle-timeout") {
      if (!ParseCount(value, 1, 604800, &count)) return Usage("--idle-timeout takes 1 to 604800");
      settings.idle_timeout_ms = count * 1000;
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (settings.shares.empty() && config_files.empty()) return Usage("give at least one --share");
  if (settings.listen_tls.empty() != (tls_cert.empty() && tls_key.empty()) ||
      tls_cert.empty() != tls_key.empty()) {
    return Usage("--listen-tls, --tls-cert and --tls-key go together");
  }
  if (!settings.listen_tls.empty()) {
    if (!listen_given) settings.listen.clear();
    try {
      settings.tls = std::make_shared<qbx::net::TlsServerContext>(tls_cert, tls_key);
    } catch (const qbx::net::NetError& e) {
      std::fprintf(stderr, "qbxd: %s\n", e.what());
      return 2;
    }
  }
  if (!key_file.empty()) {
    const qbx::os::Status checked = qbx::os::CheckPrivateFile(key_file);
    if (!checked.ok()) {
      std::fprintf(stderr, "qbxd: refusing the key file \"%s\": %s\n", key_file.c_str(),
                   checked.message().c_str());
      return 2;
    }
    try {
      settings.key = qbx::net::ReadKeyFile(key_file);
    } catch (const qbx::net::NetError& e) {
      std::fprintf(stderr, "qbxd: %s\n", e.what());
      return 2;
    }
  }
  qbx::os::WatchStopRequests();
  qbx::server::Log log;
  if (settings.shares.empty()) {
    log.Line("no share is set in \"" + config_files.back() +
             "\": every data directory is refused until one is named there (share = ...)");
  }
  return qbx::server::RunServer(settings, log);
}
