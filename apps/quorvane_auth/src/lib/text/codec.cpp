#include "quorvane_auth/codec.hpp"

#include "text/base64.hpp"
#include "text/base64url.hpp"

namespace quorvane::auth {

bool decode_base64(std::string_view text, std::string& out) { return detail::base64_decode_append(text, out); }

bool decode_base64url(std::string_view text, std::string& out) { return detail::base64url_decode_append(text, out); }

void encode_base64url(std::string_view bytes, std::string& out) { detail::base64url_append(bytes, out); }

}  // namespace quorvane::auth
