// The store setting as parse_store_location reads it, and family ids.

#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store.hpp"

namespace quorvane::store {
namespace {

// Spliced into the settings below and then searched for in the error messages, so it has to be a
// string no message would hold for another reason.
constexpr const char* kPassword = "s3cr3t-pw";

// One row of the table. In a refused row `kind` is only a filler that no check reads, and `shown`
// need only occur somewhere in the message; in a taken row both must match exactly.
struct LocationCase {
  const char* setting;
  bool taken;
  StoreLocation::Kind kind;  ///< when taken
  const char* shown;         ///< when taken: StoreLocation::shown; else a part of the message
};

constexpr auto kSqlite = StoreLocation::Kind::kSqlite;
constexpr auto kPostgresql = StoreLocation::Kind::kPostgresql;

const std::vector<LocationCase> kCases = {
    {"sqlite:/var/lib/quorvane/store.db", true, kSqlite, "sqlite:/var/lib/quorvane/store.db"},
    {"sqlite:store.db", true, kSqlite, "sqlite:store.db"},
    {"sqlite:", false, kSqlite, "names no file"},
    {"", false, kSqlite, "neither sqlite:PATH nor"},
    {"mysql://localhost/quorvane", false, kSqlite, "neither sqlite:PATH nor"},
    {"SQLITE:/x.db", false, kSqlite, "neither sqlite:PATH nor"},
    // Unix socket folders and loopback, with or without a user.
    {"postgresql:///quorvane", true, kPostgresql, "postgresql:///quorvane"},
    {"postgresql://app@/quorvane?host=/run/postgresql", true, kPostgresql,
     "postgresql:///quorvane?host=/run/postgresql"},
    {"postgresql://app@%2Frun%2Fpostgresql/quorvane", true, kPostgresql, "postgresql://%2Frun%2Fpostgresql/quorvane"},
    {"postgresql:///quorvane?user=app&host=/run/postgresql", true, kPostgresql,
     "postgresql:///quorvane?host=/run/postgresql"},
    {"postgresql:///quorvane?host=/run/postgresql&user=app", true, kPostgresql,
     "postgresql:///quorvane?host=/run/postgresql"},
    {"postgres://app@localhost/quorvane", true, kPostgresql, "postgres://localhost/quorvane"},
    {"postgresql://127.0.0.1:5433/quorvane", true, kPostgresql, "postgresql://127.0.0.1:5433/quorvane"},
    {"postgresql://app@127.8.9.10/quorvane", true, kPostgresql, "postgresql://127.8.9.10/quorvane"},
    {"postgresql://[::1]/quorvane", true, kPostgresql, "postgresql://[::1]/quorvane"},
    {"postgresql://localhost,127.0.0.2/quorvane", true, kPostgresql, "postgresql://localhost,127.0.0.2/quorvane"},
    // Anywhere else only with sslmode=verify-full.
    {"postgresql://db.example.com/quorvane", false, kPostgresql, "needs sslmode=verify-full"},
    {"postgresql://app@db.example.com/quorvane?sslmode=require", false, kPostgresql, "needs sslmode=verify-full"},
    {"postgresql://app@db.example.com/quorvane?sslmode=verify-full", true, kPostgresql,
     "postgresql://db.example.com/quorvane?sslmode=verify-full"},
    {"postgresql://10.0.0.5/quorvane?sslmode=verify-full", true, kPostgresql,
     "postgresql://10.0.0.5/quorvane?sslmode=verify-full"},
    {"postgresql://128.0.0.1/quorvane", false, kPostgresql, "needs sslmode=verify-full"},
    {"postgresql://[::2]/quorvane", false, kPostgresql, "needs sslmode=verify-full"},
    {"postgresql://localhost,db.example.com/quorvane", false, kPostgresql, "needs sslmode=verify-full"},
    {"postgresql://localhost/quorvane?hostaddr=10.1.2.3", false, kPostgresql, "needs sslmode=verify-full"},
    // Files that hold secrets are named, never read here.
    {"postgresql:///quorvane?passfile=/etc/quorvane-auth/pgpass&sslkey=/etc/quorvane-auth/client.key", true,
     kPostgresql, "postgresql:///quorvane?passfile=/etc/quorvane-auth/pgpass&sslkey=/etc/quorvane-auth/client.key"},
    {"postgresql:///quorvane?host=db.example.com", false, kPostgresql, "needs sslmode=verify-full"},
    // A URI libpq does not take.
    {"postgresql://localhost/quorvane?no_such_option=1", false, kPostgresql, "not a PostgreSQL URI"},
    {"postgresql://[::1/quorvane", false, kPostgresql, "not a PostgreSQL URI"},
};

// SetUp runs before each test of this fixture, so a PGHOST that one test leaves behind by ending
// early does not reach the next.
class StoreLocationTest : public ::testing::Test {
 protected:
  // libpq's variables would change what a URI means.
  void SetUp() override {
    for (const char* variable : {"PGHOST", "PGHOSTADDR", "PGSSLMODE"}) ::unsetenv(variable);
  }
};

TEST_F(StoreLocationTest, ReadsTheTable) {
  for (const LocationCase& location_case : kCases) {
    // All rows share the same assertions, so the trace is what tells which setting failed.
    SCOPED_TRACE(location_case.setting);
    auto parsed = parse_store_location(location_case.setting);
    if (location_case.taken) {
      // ASSERT rather than EXPECT, because the lines after it dereference `parsed`; a failure here
      // ends the test and leaves the later rows unread.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(parsed->kind, location_case.kind);
      EXPECT_EQ(parsed->shown, location_case.shown);
      const std::string_view setting = location_case.setting;
      // "sqlite:" is 7 characters, so sqlite:store.db must give the target store.db. A PostgreSQL
      // target is the whole setting, including the user that `shown` drops.
      EXPECT_EQ(parsed->target, location_case.kind == kSqlite ? setting.substr(7) : setting);
    } else {
      // The streamed `parsed->shown` is evaluated only when the assertion fails, which is when
      // there is a value to read.
      ASSERT_FALSE(parsed.has_value()) << parsed->shown;
      EXPECT_EQ(parsed.error().kind, StoreError::Kind::kSetting);
      EXPECT_NE(parsed.error().message.find(location_case.shown), std::string::npos) << parsed.error().message;
    }
  }
}

TEST_F(StoreLocationTest, RefusesAPasswordWithoutRepeatingIt) {
  // Several of these have a host the rule accepts (localhost, a socket folder, verify-full), so it
  // is the secret alone that gets them refused. In ssl%70assword the %70 is a percent-encoded p,
  // which a search of the raw text for sslpassword would miss.
  const std::vector<std::string> settings = {
      std::string("postgresql://app:") + kPassword + "@localhost/quorvane",
      std::string("postgres://app:") + kPassword + "@/quorvane?host=/run/postgresql",
      std::string("postgresql://localhost/quorvane?password=") + kPassword,
      std::string("postgresql://app:") + kPassword + "@db.example.com/quorvane?sslmode=verify-full",
      // libpq refuses these: its message would quote the password.
      std::string("postgresql://app:") + kPassword + "@[::1/quorvane",
      std::string("postgresql://localhost/quorvane?password=") + kPassword + "&no_such_option=1",
      // The client key's passphrase, however the parameter is spelled, and
      // where the message of the host's rule would have shown the URI.
      std::string("postgresql://app@localhost/quorvane?sslpassword=") + kPassword,
      std::string("postgresql:///quorvane?host=/run/postgresql&ssl%70assword=") + kPassword,
      std::string("postgresql://app@db.example.com/quorvane?sslmode=require&sslpassword=") + kPassword,
      std::string("postgresql://app@db.example.com/quorvane?sslmode=verify-full&sslpassword=") + kPassword,
  };
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    auto parsed = parse_store_location(setting);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, StoreError::Kind::kSetting);
    EXPECT_EQ(parsed.error().message.find(kPassword), std::string::npos) << parsed.error().message;
    // The user name must stay out too. This matches any "app" in the text, so a message worded
    // with "mapped" would fail here.
    EXPECT_EQ(parsed.error().message.find("app"), std::string::npos) << parsed.error().message;
  }
  // The checks from here on pick settings by position: 0 is the password before @localhost, 6 the
  // plain sslpassword. A row inserted ahead of them shifts both.
  EXPECT_NE(parse_store_location(settings[0]).error().message.find("PGPASSFILE"), std::string::npos);
  EXPECT_EQ(parse_store_location(settings[6]).error().message,
            "the store setting holds a secret (sslpassword), which a URI must not: keep the client key (sslkey) "
            "unencrypted, in a file of mode 0600");
}

// The host a URI leaves out is libpq's PGHOST, and the rule applies to it.
TEST_F(StoreLocationTest, TheEnvironmentsHostCounts) {
  ::setenv("PGHOST", "db.example.com", 1);
  // The same URI is refused or taken by PGHOST alone: a remote name fails, a socket folder passes.
  EXPECT_FALSE(parse_store_location("postgresql:///quorvane").has_value());
  // A host written in the URI wins over PGHOST, which still names the remote one here.
  EXPECT_TRUE(parse_store_location("postgresql://localhost/quorvane").has_value());
  ::setenv("PGHOST", "/run/postgresql", 1);
  EXPECT_TRUE(parse_store_location("postgresql:///quorvane").has_value());
  ::unsetenv("PGHOST");
}

TEST(FamilyIdTest, IsSixteenRandomBytesInBase64url) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_family_id();
    // 16 bytes are 128 bits, and at 6 bits a character that takes 22 characters; with = padding it
    // would be 24.
    ASSERT_EQ(id.size(), 22U) << id;
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave 999. Among 128-bit random values a
  // repeat in 1000 draws is too unlikely to be chance.
  EXPECT_EQ(seen.size(), 1000U);
}

}  // namespace
}  // namespace quorvane::store
