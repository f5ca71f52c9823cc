/*
 * Splits a URL by cutting pieces off one shrinking view: the scheme from the front, the fragment
 * and then the query from the back, then the authority after "//"; what is left is the path.
 * Malformed input is not rejected and still gives parts.
 */
#include "platform/url.h"

#include <algorithm>
#include <cctype>

namespace beta::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // A scheme is letters, digits, '+', '-', '.' before the first ':', starting with a letter.
  const std::size_t colon = url.find(':');
  // In "a/b:c" the slash fails this test, so the scheme stays empty and the whole text becomes the
  // path.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  // The fragment goes before the query, so a '?' after the '#' stays in the fragment.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parts.fragment = url.substr(hash + 1);
    url = url.substr(0, hash);
  }
  if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
    parts.query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    const std::size_t end = url.find('/');
    std::string_view netloc = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
    // The last '@' ends the user info, and its first ':' ends the name: "u:p:q@h" gives "u", "p:q"
    // and "h".
    if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = netloc.substr(0, at);
      netloc.remove_prefix(at + 1);
      const std::size_t c = userinfo.find(':');
      parts.username = userinfo.substr(0, c);
      if (c != std::string_view::npos) parts.password = userinfo.substr(c + 1);
    }
    // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:80" has close = 4 and
    // gives "::1" and "80". Without a ']' the rest is all host.
    if (netloc.starts_with("[")) {
      const std::size_t close = netloc.find(']');
      parts.host = lower(netloc.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      netloc = close == std::string_view::npos ? std::string_view() : netloc.substr(close + 1);
      if (netloc.starts_with(":")) parts.port = netloc.substr(1);
    } else {
      const std::size_t c = netloc.rfind(':');
      parts.host = lower(netloc.substr(0, c));
      if (c != std::string_view::npos) parts.port = netloc.substr(c + 1);
    }
  }
  parts.path = url;
  return parts;
}

}  // namespace beta::platform
