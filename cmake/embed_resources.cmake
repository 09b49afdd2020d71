# Writes a C++ source holding the bytes of each file INPUT_DIR/name for the
# "|"-separated INPUT_NAMES, reachable by
# its file name through builtin_resource_bytes() (see src/builtin_resources.hpp).
set(body "// Generated from resources/ by cmake/embed_resources.cmake. Do not edit.\n#include <string_view>\n\nnamespace orvane::generated {\n")
set(table "")
set(index 0)
string(REPLACE "|" ";" names "${INPUT_NAMES}")
foreach(name IN LISTS names)
  set(input ${INPUT_DIR}/${name})
  file(READ ${input} hex HEX)
  file(SIZE ${input} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char resource_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(resource_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\nstruct EmbeddedResource {\n    std::string_view name;\n    std::string_view bytes;\n};\n\n")
string(APPEND body "extern const EmbeddedResource embedded_resources[] = {\n${table}};\nextern const unsigned embedded_resource_count = ${index};\n\n}  // namespace orvane::generated\n")
file(WRITE ${OUTPUT} "${body}")
