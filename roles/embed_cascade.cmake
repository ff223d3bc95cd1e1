# Writes a C++ source that holds the face cascade's bytes and its licence notice.
# -DINPUT=<cascade> -DLICENSE=<notice> -DOUTPUT=<source>
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(READ "${LICENSE}" notice HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," notice "${notice}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" notice "${notice}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by embed_cascade.cmake; do not edit.\n"
"#include <cstddef>\n"
"namespace q {\n"
"extern const unsigned char kFaceCascadeBytes[];\n"
"extern const std::size_t kFaceCascadeSize;\n"
"extern const char kFaceCascadeLicenseText[];\n"
"alignas(16) const unsigned char kFaceCascadeBytes[] = {\n${bytes}\n};\n"
"const std::size_t kFaceCascadeSize = ${size};\n"
"const char kFaceCascadeLicenseText[] = {\n${notice}\n0x00};\n"
"}  // namespace q\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
