// The film database's picture host, where cast portraits live (<host>/t/p/w300<profile path>).
// Built in from the page's setting of the same name; tests and the harness point it elsewhere.
#pragma once

#include <string>

namespace q {

std::string tmdbImageHost();
// An empty text restores the built-in host.
void setTmdbImageHost(const std::string& host);
// <host>/t/p/w300 followed by the profile path.
std::string tmdbPortraitURL(const std::string& profilePath);

}  // namespace q
