// Client paths mapped through shares: prefixes without regard to case or separator, paths that
// leave their share by ".." or a symbolic link refused, and the way back to the client's form.
#include "server/shares.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/errors.h"
#include "os/os.h"
#include "tests/unit/test_support.h"

namespace qbx::server {
namespace {

using test::TempDir;

// Two shares, a drive path and a UNC path, name the same temporary directory, so one table of
// client paths exercises both prefixes, and the reverse mapping has to be told which share to
// answer for.
TEST(SharesTest, MapsInsideAndRefusesOutside) {
  TempDir dir;
  // Expected results are built from the canonical path while the shares get the plain one, so the
  // cases also hold when the temporary directory is itself reached through a link.
  const std::string data = os::CanonicalPath(dir.path());
  ASSERT_EQ(mkdir((data + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", (data + "/out").c_str()), 0);
  // This link leads back into the share: it must be accepted, and the result keeps "/self" rather
  // than the link's target.
  ASSERT_EQ(symlink(data.c_str(), (data + "/self").c_str()), 0);
  Shares shares;
  shares.Add("Z:\\srv\\Data=" + dir.path());
  shares.Add("\\\\files\\data=" + dir.path());
  const struct {
    const char* id;
    std::string client;
    std::string server;  // "" when refused
  } cases[] = {
      {"the share itself", "Z:\\srv\\Data", data},
      {"case and slashes", "z:/SRV/data/T.DBF", data + "/T.DBF"},
      {"doubled separators", "Z:\\srv\\Data\\\\T.DBF", data + "/T.DBF"},
      {"dot dot inside", "Z:\\srv\\Data\\sub\\..\\T.DBF", data + "/T.DBF"},
      {"UNC", "\\\\FILES\\data\\sub", data + "/sub"},
      {"link inside", "Z:\\srv\\Data\\self\\T.DBF", data + "/self/T.DBF"},
      {"dot dot out", "Z:\\srv\\Data\\..\\T.DBF", ""},
      {"dot dot out deeper", "Z:\\srv\\Data\\sub\\..\\..\\x", ""},
      {"link out", "Z:\\srv\\Data\\out\\passwd", ""},
      {"link out, missing below", "Z:\\srv\\Data\\out\\new\\T.DBF", ""},
      {"other drive", "Y:\\srv\\Data", ""},
      {"prefix of a folder name", "Z:\\srv\\DataX", ""},
      {"UNC is not a root path", "\\files\\data", ""},
      {"server path itself", data, ""},
  };
  for (const auto& c : cases) {
    if (c.server.empty()) {
      try {
        shares.ToServer(c.client);
        // Reached only when ToServer returns; an exception of another type escapes the handler and
        // fails the test too.
        ADD_FAILURE() << c.id << ": not refused";
      } catch (const engine::EngineError& e) {
        EXPECT_EQ(e.code(), engine::kErrNotShared) << c.id;
        // The message must quote the path exactly as the client spelled it.
        EXPECT_NE(std::string(e.what()).find("\"" + c.client + "\""), std::string::npos)
            << c.id << ": " << e.what();
      }
    } else {
      EXPECT_EQ(shares.ToServer(c.client), c.server) << c.id;
    }
  }
  // The second argument picks the share in the order of the Add calls: 0 gives the drive form, 1
  // the UNC form.
  EXPECT_EQ(shares.ToClient(data + "/T.DBF", 0), "Z:\\srv\\Data\\T.DBF");
  EXPECT_EQ(shares.ToClient(data + "/T.DBF", 1), "\\\\files\\data\\T.DBF");
  // A path outside the share gives an empty string here, not an exception.
  EXPECT_EQ(shares.ToClient("/elsewhere/T.DBF", 0), "");
}

TEST(SharesTest, RefusesMalformedShareOptions) {
  Shares shares;
  EXPECT_THROW(shares.Add("no-equals-sign"), Exception);
  EXPECT_THROW(shares.Add("Z:\\x=/no/such/directory/here"), Exception);
  // The directory "." exists, so the ".." in the client prefix is what gets this refused.
  EXPECT_THROW(shares.Add("Z:\\x\\..\\y=."), Exception);
}

}  // namespace
}  // namespace qbx::server
