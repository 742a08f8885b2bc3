#pragma once
// Database URLs in messages: what an operator may see of them. A password never reaches an error
// text or a log line, so every URL shown is shown without its user information.
#include <string>
#include <string_view>

namespace tarvok {

// `url` without the user information of its authority ("scheme://user:secret@host/db" becomes
// "scheme://host/db"); a text without "scheme://" or without user information is returned as is.
std::string redact_url_credentials(std::string_view url);

// `message` with every occurrence of `url`, and of its user information followed by "@", replaced
// by the redacted forms; unchanged when the URL carries no user information.
std::string scrub_url(std::string message, std::string_view url);

}  // namespace tarvok
