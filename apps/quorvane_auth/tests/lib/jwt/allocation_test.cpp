// How many allocations a reader makes, counted by replacing the global
// operator new of this test program (its own program, so that the count
// watches nothing but the code under test). A reader of untrusted input may
// take memory in proportion to it, but in a few growing buffers: one block
// per member a token names would make a token of a million members cost
// many times its size.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "jwt/jwt_claims_reader.hpp"

namespace {

std::atomic<std::size_t> allocations{0};

}  // namespace

// The replacements hand out and take back malloc's blocks; GCC sees only
// that free() gets what operator new returned, and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace quorvane::auth::detail {
namespace {

// `{"exp":1` then `count` members the claim list does not name, each
// holding a small object.
std::string claims_with_members(std::size_t count) {
  std::string json = R"({"exp":1)";
  for (std::size_t i = 0; i < count; ++i) json += ",\"m" + std::to_string(i) + "\":{\"a\":[1]}";
  return json + "}";
}

TEST(AllocationTest, OtherClaimsTakeAFewGrowingBuffersWhateverTheirNumber) {
  for (const bool keep_json : {false, true}) {
    SCOPED_TRACE(keep_json ? "with the compact JSON" : "without");
    const std::string json = claims_with_members(100'000);
    const std::size_t before = allocations.load();
    const auto claims = read_jwt_claims(json, keep_json);
    const std::size_t made = allocations.load() - before;
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(claims->others.size(), json.size() - std::string(R"({"exp":1,)").size() + 1);
    EXPECT_LT(made, 200u);
  }
}

}  // namespace
}  // namespace quorvane::auth::detail
