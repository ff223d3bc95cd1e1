// Locale-free number text. GTK sets the C locale from the environment, so printf and strtod may
// write or expect a decimal comma; everything that reaches ffmpeg, JSON or files goes through here.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q {

// Fixed notation with `decimals` digits after the point ("%.Nf").
std::string formatFixed(double v, int decimals);
// Three decimals: the times and sizes handed to ffmpeg and written to logs.
inline std::string f3(double v) { return formatFixed(v, 3); }
// Shortest text that reads back as the same double ("%g"-like but exact, no exponent for the
// usual range).
std::string formatShortest(double v);
// Integer padded with zeros to at least `width` digits ("%0Nd").
std::string formatPadded(std::int64_t v, int width);

// Whole text must be a number (leading/trailing blanks are not accepted).
std::optional<double> parseDouble(std::string_view s);
std::optional<std::int64_t> parseInt64(std::string_view s);
// Base-10 integer clamped to the 64-bit range when it overflows; none when not an integer text.
std::optional<std::int64_t> parseInt64Saturating(std::string_view s);

std::string_view trimAscii(std::string_view s);
// A..Z to a..z and nothing else, whatever the locale.
std::string lowerAscii(std::string_view s);
std::string trimCopy(std::string_view s);

// A size, length or time from outside (the page, the back end, a manifest): finite and within
// [0, max]. Checked before it is summed or sets how long a run goes.
inline bool isWithinBounds(double v, double max) { return std::isfinite(v) && v >= 0 && v <= max; }

}  // namespace q
