# Writes OUT, a header defining zu_embedded::IDENT as the text of the file
# IN (a template or another text built into a program; see zu_embed).
file(READ "${IN}" content)
string(FIND "${content}" ")zuembed\"" bad)
if(NOT bad EQUAL -1)
  message(FATAL_ERROR "${IN} holds the text \")zuembed\\\"\", which ends the literal")
endif()
file(WRITE "${OUT}" "// Written by the build from ${REL} (cmake/embed.cmake).\n#pragma once\n#include <string_view>\nnamespace zu_embedded {\ninline constexpr std::string_view ${IDENT} = R\"zuembed(${content})zuembed\";\n}  // namespace zu_embedded\n")
