#include "util/url_redact.hpp"

namespace tarvok {

namespace {

struct UserInfo {
  std::size_t begin = 0;  // first byte after "://"
  std::size_t end = 0;    // the "@" that closes the user information
};

// Where the user information of `url` lies, if it has any. The authority ends at the first "/",
// "?" or "#" after "://"; the last "@" inside it closes the user information (a password may hold
// an unescaped "@").
bool find_user_info(std::string_view url, UserInfo& out) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::size_t begin = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(begin, authority_end - begin);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  out = {begin, begin + at};
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string redact_url_credentials(std::string_view url) {
  UserInfo info;
  if (!find_user_info(url, info)) return std::string(url);
  std::string out(url.substr(0, info.begin));
  out.append(url.substr(info.end + 1));
  return out;
}

std::string scrub_url(std::string message, std::string_view url) {
  UserInfo info;
  if (!find_user_info(url, info)) return message;
  replace_all(message, url, redact_url_credentials(url));
  // Drivers sometimes quote only the authority ("user:secret@host:5432").
  replace_all(message, url.substr(info.begin, info.end + 1 - info.begin), "");
  return message;
}

}  // namespace tarvok
