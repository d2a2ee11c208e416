# Writes OUTPUT, a C++ source that defines the const char* const SYMBOL (in
# namespace secureviewer) as the bytes of INPUT, exactly as they are, with a
# NUL after them. Run by the build whenever INPUT changes.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
# A NUL would end the text early.
string(REGEX MATCHALL ".." pairs "${bytes}")
list(FIND pairs "00" nul)
if(NOT nul EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds a NUL byte at ${nul}")
endif()
string(REGEX REPLACE "(..)" "'\\\\x\\1'," array "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
  "// Generated from ${name} by EmbedScript.cmake: do not edit.\n"
  "namespace secureviewer {\n"
  "namespace {\n"
  "const char TEXT[${size} + 1] = {${array}'\\0'};\n"
  "}  // namespace\n"
  "extern const char* const ${SYMBOL};\n"
  "const char* const ${SYMBOL} = TEXT;\n"
  "}  // namespace secureviewer\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
