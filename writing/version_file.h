// The text form of the version files (written whole: two-blank indentation, keys in order, the
// HTML-safe escapes), and reading it without building the whole tree. A change of one
// version in a 10 MB history then costs a scan and a copy of the bytes, not a parse and a dump
// of every version: the untouched versions keep their bytes, which are exactly what dumping them
// again would give.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace q {

// The file form: two-blank indentation, no trailing line break, '<', '>' and '&' as \u003c, \u003e, \u0026;
// written into `out` (reserve it first) without a second copy of the text. `currentIndent` is
// the indentation the value already stands at (2 for an element of the top array).
void dumpIndentedHtmlSafe(const json& j, std::string& out, unsigned currentIndent = 0);

struct ElementSpan {
  std::size_t begin = 0;  // the element's "{"
  std::size_t end = 0;    // one past its "}"
};

// The spans of the array's elements when `text` is a JSON array of objects written exactly the
// way dumpIndentedHtmlSafe writes it (two-blank indentation, keys in order, the HTML-safe escapes,
// whole numbers only); none whenever that is not certain, and the caller takes the slow way.
std::optional<std::vector<ElementSpan>> canonicalElementSpans(std::string_view text);

// One element in the form it has inside the file (indented as an element of the top array).
std::string dumpVersionElement(const json& element);

// The file with element `index` replaced by `element` (text from dumpVersionElement), removed
// (`element` null), or, with index == spans.size(), appended.
std::string spliceVersions(std::string_view text, const std::vector<ElementSpan>& spans, std::size_t index,
                           const std::string* element);

}  // namespace q
