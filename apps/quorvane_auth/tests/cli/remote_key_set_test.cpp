#include "remote_key_set.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "key_set_sources.hpp"

namespace quorvane::cli {
namespace {

using namespace std::chrono_literals;

TEST(RemoteKeySetTest, FetchesOnlyHttpsOrPlainHttpFromALoopbackAddress) {
  const std::string from_host_name =
      "plain http is fetched only from a loopback address written as one (127.0.0.0/8 or [::1]), never from a host "
      "name: use https";
  struct Case {
    std::string_view url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://issuer.example/.well-known/jwks.json", ""},
      {"HTTPS://issuer.example/jwks", ""},
      {"http://127.0.0.1:8080/jwks.json", ""},
      {"http://127.255.0.9/jwks.json", ""},
      {"http://[::1]:8080/jwks.json", ""},
      {"http://localhost/jwks.json", from_host_name},
      {"http://127.0.0.1.example/jwks.json", from_host_name},
      {"http://128.0.0.1/jwks.json", from_host_name},
      {"http://[::2]/jwks.json", from_host_name},
      {"http://[::ffff:127.0.0.1]/jwks.json", from_host_name},
      {"ftp://127.0.0.1/jwks.json", "only https URLs are fetched"},
      {"file:///etc/passwd", "only https URLs are fetched"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(refused_url(url), expected) << url;
  EXPECT_TRUE(refused_url("https://").starts_with("not a valid URL ("));
}

TEST(RemoteKeySetTest, MessagesShowTheUrlWithoutItsCredentials) {
  EXPECT_EQ(shown_url("https://user:secret@issuer.example/jwks?x=1"), "https://issuer.example/jwks?x=1");
  // libcurl takes no control characters in a URL: nothing of it is shown.
  EXPECT_EQ(shown_url("https://issuer.example/\x1b[2Jjwks"), "the URL given");
  EXPECT_EQ(shown_url("not a url"), "the URL given");
}

// A server that takes the connection and never answers: the times given
// through the seam end the wait, as the program's 5 and 10 seconds do.
TEST(RemoteKeySetTest, GivesUpOnAServerThatNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string base = "://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/jwks.json";

  const FetchLimits limits{200ms, 300ms, 1024};
  const auto plain = fetch_key_set("http" + base, std::nullopt, limits);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "--jwks could not fetch the key set at http" + base + ": no complete answer within 300 milliseconds");
  // TLS's handshake is part of connecting.
  const auto tls = fetch_key_set("https" + base, std::nullopt, limits);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().message(),
            "--jwks could not fetch the key set at https" + base + ": no connection within 200 milliseconds");
  ::close(listener);
}

TEST(RemoteKeySetTest, RefusesWhatItWouldNeverFetchBeforeConnecting) {
  const auto refused = fetch_key_set("http://user:pw@localhost:1/jwks.json", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "--jwks could not fetch the key set at http://localhost:1/jwks.json: plain http is fetched only from a "
            "loopback address written as one (127.0.0.0/8 or [::1]), never from a host name: use https");
}

// ISSUER=FILE|URL is told from a FILE or URL by the text alone.
TEST(KeySetSourcesTest, TheIssuerIsWhatPrecedesTheFirstEqualsSign) {
  using Sources = std::vector<KeySetSource>;
  const auto read = [](std::vector<std::string> values, bool ca = false) { return read_key_set_sources(values, ca); };
  EXPECT_EQ(*read({"jwks.json"}), (Sources{{std::nullopt, "jwks.json", false}}));
  EXPECT_EQ(*read({"=a=b.json"}), (Sources{{std::nullopt, "a=b.json", false}}));
  EXPECT_EQ(*read({"https://example.com/keys?p=x"}),
            (Sources{{"https://example.com/keys?p", "x", false}}));  // a query's '=': write =URL
  EXPECT_EQ(*read({"=https://example.com/keys?p=x"}), (Sources{{std::nullopt, "https://example.com/keys?p=x", true}}));
  EXPECT_EQ(*read({"https://a.example=https://a.example/jwks", "b=b.json"}, true),
            (Sources{{"https://a.example", "https://a.example/jwks", true}, {"b", "b.json", false}}));
  EXPECT_EQ(*read({"a=x.json", "a=y.json"}), (Sources{{"a", "x.json", false}, {"a", "y.json", false}}));
  EXPECT_EQ(*read({}), Sources{});

  const auto error = [&](std::vector<std::string> values, bool ca = false) {
    const auto sources = read(std::move(values), ca);
    return sources ? std::string("read") : sources.error();
  };
  EXPECT_EQ(error({"a.json", "b.json"}),
            "--jwks without an issuer may be given once: bind each set to the issuer it "
            "verifies, --jwks ISSUER=FILE|URL");
  EXPECT_EQ(error({"a=a.json", "b.json"}),
            "--jwks without an issuer cannot be given beside sets bound to issuers (ISSUER=FILE|URL): it would "
            "verify any issuer's tokens");
  EXPECT_EQ(error({"a="}), "invalid value 'a=' for '--jwks <[ISSUER=]FILE|URL>': no file or URL after '='");
  EXPECT_EQ(error({"="}), "invalid value '=' for '--jwks <[ISSUER=]FILE|URL>': no file or URL after '='");
  EXPECT_EQ(error({"a.json"}, true), "--jwks-ca names the CA certificates of a --jwks URL, and no --jwks is one");
  EXPECT_EQ(error({"a=http://example.com/jwks"}),
            "invalid value for '--jwks <[ISSUER=]FILE|URL>': http://example.com/jwks: plain http is fetched only "
            "from a loopback address written as one (127.0.0.0/8 or [::1]), never from a host name: use https");
}

}  // namespace
}  // namespace quorvane::cli
