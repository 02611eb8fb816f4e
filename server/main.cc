// qbxd, the database server: reads its command line, loads the key and the TLS certificate, and
// runs the listeners (qbxd --help describes the options).
//   qbxd --share CLIENT-PATH=SERVER-DIRECTORY [--share ...] [--listen HOST:PORT]
//        [--listen-tls HOST:PORT --tls-cert FILE --tls-key FILE] [--key-file FILE]
//        [--max-clients N] [--max-pending N] [--max-pending-per-address N]
//        [--hello-timeout SECONDS] [--idle-timeout SECONDS]
//        [--statement-timeout SECONDS] [--memory-limit MIB]
//   qbxd --config FILE [more options]
//   qbxd --new-key FILE
#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdio>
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

// Turns the command line into one ServerSettings and hands it to RunServer. Settings files are
// first spliced into the argument list as plain words, so the parser sees a single sequence in
// which later options win. The parsed values are then checked and converted, the certificate and
// key are loaded, and only after that does the server start. The process exits with 2 for a bad
// option or an unusable file, and 1 when a new key cannot be made or written.
constexpr char kDescription[] =
    "qbxd, the database server of quilbrexAds: serves the data directories of its shares to the "
    "library's remote and Internet server types.";

// The options a settings file may hold: all but --config and --new-key.
const std::set<std::string> kFileOptions = {
    "share",         "listen",       "listen-tls",
    "tls-cert",      "tls-key",      "key-file",
    "max-clients",   "max-pending",  "max-pending-per-address",
    "hello-timeout", "idle-timeout", "statement-timeout",
    "memory-limit"};

// Reports a problem the parser itself does not catch, such as a count out of range or options that
// do not fit together; main returns the 2 as its exit code.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "qbxd: %s\nRun with --help for more information.\n", problem.c_str());
  return 2;
}

// Makes the key before touching the file, so a failure of NewKey leaves the path as it was. The
// key goes only to the file; the messages on standard error name just the path.
int WriteNewKey(const std::string& path) {
  std::string key;
  try {
    key = qbx::net::NewKey();
  } catch (const qbx::net::NetError& e) {
    std::fprintf(stderr, "qbxd: %s\n", e.what());
    return 1;
  }
  const qbx::os::Status written = qbx::os::WritePrivateFile(path, key + "\n");
  if (!written.ok()) {
    std::fprintf(stderr, "qbxd: cannot write the key file \"%s\": %s\n", path.c_str(),
                 written.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "qbxd: wrote a new key to \"%s\"\n", path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qbx::server::ServerSettings settings;
  std::vector<std::string> shares, config_files;
  std::string key_file, tls_cert, tls_key, new_key;
  // The options count in seconds and MiB, the settings in milliseconds and bytes. These locals
  // start from the settings' own defaults (5000 ms gives 5), so an option not given converts back
  // to the same value further down.
  int hello_timeout_s = settings.hello_timeout_ms / 1000;
  int idle_timeout_s = settings.idle_timeout_ms / 1000;
  int statement_timeout_s = static_cast<int>(settings.limits.statement_timeout_ms / 1000);
  int memory_limit_mib = static_cast<int>(settings.limits.memory_bytes >> 20);

  CLI::App app(kDescription, "qbxd");
  app.set_version_flag("--version", std::string("qbxd ") + QBX_VERSION);
  // An option given again (after a settings file, say) overrides; shares add up.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--share", shares,
                 "maps the path client machines use for a folder (its prefix, compared without "
                 "regard to case and to \\ versus /) to the server's directory; repeatable")
      ->type_name("CLIENT-PATH=SERVER-DIRECTORY")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option* listen =
      app.add_option("--listen", settings.listen,
                     "address to listen on (default " + qbx::net::DefaultAddress() +
                         ", unless only --listen-tls is given); any address other than loopback "
                         "requires --key-file")
          ->type_name("HOST:PORT");
  app.add_option("--listen-tls", settings.listen_tls,
                 "address to listen on for TLS clients (the Internet type), beside or instead of "
                 "--listen; any address other than loopback requires --key-file")
      ->type_name("HOST:PORT");
  const struct {
    const char* name;
    std::string* value;
    const char* help;
  } files[] = {
      {"--tls-cert", &tls_cert,
       "the TLS listener's certificate chain (PEM, the server's own first)"},
      {"--tls-key", &tls_key, "its private key (PEM, unencrypted), readable by its owner only"},
      {"--key-file", &key_file,
       "a file of one line of at least 32 characters, readable by its owner only; clients prove "
       "it through QUILBREX_SERVER_KEY_FILE"},
  };
  for (const auto& f : files) app.add_option(f.name, *f.value, f.help)->type_name("FILE");
  // The parser only stores these numbers; low and high are enforced by the loop after the parse.
  // Each value points at a local or a settings field that must live until then.
  const struct {
    const char* name;
    int* value;
    int low, high;
    const char* unit;
    const char* help;
  } counts[] = {
      {"--max-clients", &settings.max_clients, 1, 100000, "N",
       "clients served at once (default 256); more are refused as busy"},
      {"--max-pending", &settings.max_pending, 1, 100000, "N",
       "of those, the most that have not passed their hello and key yet (default a quarter of "
       "--max-clients); more are refused as busy"},
      {"--max-pending-per-address", &settings.max_pending_per_address, 1, 100000, "N",
       "of those, the most from one address (default 8)"},
      {"--hello-timeout", &hello_timeout_s, 1, 3600, "SECONDS",
       "seconds a new client has from its connect to pass its hello and key (default 5)"},
      {"--idle-timeout", &idle_timeout_s, 1, 604800, "SECONDS",
       "seconds a client may stay silent between requests (default 1800)"},
      {"--statement-timeout", &statement_timeout_s, 0, qbx::engine::kMaxStatementTimeoutS,
       "SECONDS",
       "seconds a client's statement may run, a query until its last row is read or converted "
       "(default 60; 0: no limit); one that runs longer is stopped with error 6013 and the "
       "client's session goes on"},
      {"--memory-limit", &memory_limit_mib, qbx::engine::kMinMemoryLimitMiB,
       qbx::engine::kMaxMemoryLimitMiB, "MIB",
       "MiB of memory a client's session may hold for its statements (default 256); a statement "
       "that needs more fails with error 6014 and the session goes on"},
  };
  // Kept in the order of counts: the range check pairs count_options[i] with counts[i].
  std::vector<CLI::Option*> count_options;
  for (const auto& c : counts) {
    count_options.push_back(app.add_option(c.name, *c.value, c.help)->type_name(c.unit));
  }
  app.add_option("--config", config_files,
                 "reads options from FILE, one a line as NAME = VALUE (the option's name without "
                 "--, e.g. share = Z:\\data=/srv/data; # begins a comment); with it, a server of "
                 "no share runs and refuses every data directory")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--new-key", new_key, "writes a fresh random key to FILE (mode 0600) and exits")
      ->type_name("FILE");
  // A settings file's options stand right after its --config FILE, so options after it add to
  // them or override them.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Stops one short of the end, so a last --config without its FILE is left for the parser to
  // judge.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--config") continue;
    std::vector<std::string> words;
    try {
      words = qbx::server::ReadOptionsFile(args[i + 1], kFileOptions);
    } catch (const qbx::Exception& e) {
      std::fprintf(stderr, "qbxd: %s\n", e.what());
      return 2;
    }
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, words.begin(), words.end());
    // Steps over the file name and the words just inserted. With --config at 0 and two words from
    // the file, they land at 2 and 3, i becomes 3, and the loop goes on at 4, the first argument
    // that followed the file name.
    i += 1 + words.size();
  }
  try {
    // CLI11 takes a vector of arguments last one first, hence the reversed iterators; in forward
    // order, options and their values would be read backwards.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the error. Help and version arrive as exceptions
    // too, but with code 0; the parser's own error codes all become 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Comes before the checks below, so --new-key works without a share or any other option.
  if (!new_key.empty()) return WriteNewKey(new_key);
  for (size_t i = 0; i < count_options.size(); ++i) {
    const auto& c = counts[i];
    // A count not given keeps its default, which may stand for "derived" (0).
    if (count_options[i]->count() > 0 && (*c.value < c.low || *c.value > c.high)) {
      return Usage(std::string(c.name) + " takes " + std::to_string(c.low) + " to " +
                   std::to_string(c.high));
    }
  }
  // The products fit an int because the ranges were checked first: the longest idle timeout,
  // 604800 s, becomes 604800000 ms.
  settings.hello_timeout_ms = hello_timeout_s * 1000;
  settings.idle_timeout_ms = idle_timeout_s * 1000;
  settings.limits.statement_timeout_ms = int64_t{statement_timeout_s} * 1000;
  // Widened before the shift, since 2048 MiB in bytes already exceeds a 32-bit int; the default
  // 256 gives 268435456.
  settings.limits.memory_bytes = int64_t{memory_limit_mib} << 20;
  const bool listen_given = listen->count() > 0;
  for (const std::string& share : shares) {
    try {
      settings.shares.Add(share);
    } catch (const qbx::Exception& e) {
      return Usage(e.what());
    }
  }
  // No share is accepted only with a settings file, which is what lets the log line below name
  // config_files.back().
  if (settings.shares.empty() && config_files.empty()) return Usage("give at least one --share");
  // The first test catches a certificate or key without a TLS address, and an address with
  // neither; the second catches one of the two files without the other, as with --listen-tls and
  // --tls-cert alone.
  if (settings.listen_tls.empty() != (tls_cert.empty() && tls_key.empty()) ||
      tls_cert.empty() != tls_key.empty()) {
    return Usage("--listen-tls, --tls-cert and --tls-key go together");
  }
  if (!settings.listen_tls.empty()) {
    // settings.listen holds a default address even when nobody asked for it; clearing it makes
    // --listen-tls alone open no plain listener. A --listen from a settings file counts as given.
    if (!listen_given) settings.listen.clear();
    try {
      settings.tls = std::make_shared<qbx::net::TlsServerContext>(tls_cert, tls_key);
    } catch (const qbx::net::NetError& e) {
      std::fprintf(stderr, "qbxd: %s\n", e.what());
      return 2;
    }
  }
  if (!key_file.empty()) {
    // Checked before it is read, so the key of a file that fails the check never enters the
    // settings.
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
  // Comes before RunServer, whose accept loops poll os::StopRequested and end once it reports a
  // stop.
  qbx::os::WatchStopRequests();
  qbx::server::Log log;
  if (settings.shares.empty()) {
    log.Line("no share is set in \"" + config_files.back() +
             "\": every data directory is refused until one is named there (share = ...)");
  }
  // settings and log are passed by reference and used by the client threads; RunServer joins those
  // before it returns, so both may live on this stack. It returns 0 after a stop and 2 when a
  // listener cannot be opened.
  return qbx::server::RunServer(settings, log);
}
