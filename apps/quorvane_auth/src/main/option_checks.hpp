#pragma once

#include <string>

namespace quorvane::cli {

// The checks of the options whose values are numbers or names, each worded
// in full for the usage error (see OptionCheck); empty when the value is
// right. Each accepts what the parser of its value (value_parsers.hpp) does.

[[nodiscard]] std::string check_iterations(const std::string& text);
[[nodiscard]] std::string check_threads(const std::string& text);
[[nodiscard]] std::string check_ttl(const std::string& text);
[[nodiscard]] std::string check_leeway(const std::string& text);
[[nodiscard]] std::string check_not_before(const std::string& text);
[[nodiscard]] std::string check_scope(const std::string& text);
[[nodiscard]] std::string check_scope_token(const std::string& text);
[[nodiscard]] std::string check_generated_key(const std::string& text);
[[nodiscard]] std::string check_rsa_bits(const std::string& text);
[[nodiscard]] std::string check_rotated_key(const std::string& text);
[[nodiscard]] std::string check_keep(const std::string& text);

}  // namespace quorvane::cli
