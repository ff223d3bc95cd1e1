// Content types of served and embedded files: by extension, else by sniffing the first bytes
// the way web content is sniffed.
#pragma once

#include <string>
#include <string_view>

namespace q {

// The type for a file name's extension (letter case ignored); empty when not known.
std::string mimeTypeByExtension(std::string_view fileName);

// The type of content from its first bytes (only the first 512 are looked at); never empty
// ("application/octet-stream" when nothing matches).
std::string detectContentType(std::string_view head);

// A type as the media server sends it: media, images, plain text and data stay; a type a
// browser would open as a document of its own (HTML, XHTML, SVG, XML, PDF, anything not known
// to be inert) becomes "text/plain; charset=utf-8" when it is text, else
// "application/octet-stream".
std::string inertContentType(std::string_view type);

}  // namespace q
