#include "serve/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorvane::cli::serve {
namespace {

std::string requests_line(std::string_view endpoint, std::string_view status, int count) {
  return "quorvane_auth_requests_total{endpoint=\"" + std::string(endpoint) + "\",status=\"" + std::string(status) +
         "\"} " + std::to_string(count) + "\n";
}

// Every status the server answers with is counted under its number: 431 (a
// head too large) and 500 (a handler's fault) as well as the endpoints'
// own, and only a status it never sends as "other".
TEST(MetricsTest, CountsEveryStatusTheServerSendsUnderItsNumber) {
  Metrics metrics;
  for (const unsigned status : kAnswerStatuses) metrics.count_request(Endpoint::kOther, status, {});
  metrics.count_request(Endpoint::kAuth, 431, std::chrono::microseconds(10));
  metrics.count_request(Endpoint::kAuth, 500, std::chrono::microseconds(10));
  metrics.count_request(Endpoint::kAuth, 500, std::chrono::microseconds(10));
  metrics.count_request(Endpoint::kAuth, 418, std::chrono::microseconds(10));
  const std::string text = metrics.render();
  for (const unsigned status : kAnswerStatuses)
    EXPECT_NE(text.find(requests_line("other", std::to_string(status), 1)), std::string::npos) << status;
  EXPECT_NE(text.find(requests_line("auth", "431", 1)), std::string::npos) << text;
  EXPECT_NE(text.find(requests_line("auth", "500", 2)), std::string::npos) << text;
  EXPECT_NE(text.find(requests_line("auth", "other", 1)), std::string::npos) << text;
  EXPECT_EQ(text.find(requests_line("other", "other", 1)), std::string::npos) << text;
}

// The labels follow the one list of endpoints, in its order.
TEST(MetricsTest, LabelsEachEndpointFromItsRow) {
  const std::array<std::string_view, kEndpointCount> expected{"auth",  "jwks",    "token",   "revoke",
                                                              "issue", "healthz", "metrics", "other"};
  for (std::size_t e = 0; e < kEndpointCount; ++e) EXPECT_EQ(to_string(static_cast<Endpoint>(e)), expected[e]);
}

}  // namespace
}  // namespace quorvane::cli::serve
