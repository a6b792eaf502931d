# Writes OUTPUT, a C++ source that defines the bytes of INPUT as Tavrin::tools::kConsolePage
# (with a final NUL that kConsolePageSize does not count).
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Made by the build from console.html; not edited by hand.\n#include <cstddef>\n\n"
  "namespace Tavrin::tools {\nextern const char kConsolePage[];\nextern const std::size_t kConsolePageSize;\n"
  "const char kConsolePage[] = {\n${bytes}'\\0'};\n"
  "const std::size_t kConsolePageSize = ${size};\n}  // namespace Tavrin::tools\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
