#pragma once

#include <string>
#include <string_view>

namespace beta::platform {

// The parts of a URL as Python's urllib.parse.urlsplit gives them.
struct UrlParts {
  std::string scheme;    // lower-cased
  std::string username;  // empty when absent
  std::string password;  // empty when absent
  std::string host;      // lower-cased, without brackets or port
  std::string port;      // digits as written, empty when absent
  std::string path;
  std::string query;
  std::string fragment;
};

// Splits `url` into its parts without decoding anything.
UrlParts split_url(std::string_view url);

}  // namespace beta::platform
