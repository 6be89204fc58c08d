# Embedding of a script that the program hands over as text (the bridge's halves, given to the
# web view as user scripts): a build step writes a C++ source that defines one function returning
# the file's bytes, so that the script lives in a .js file of its own and is read as JavaScript.
#
#   bm_embed_text(OUTPUT gen.cpp FILE page.js HEADER platform/bridge.hpp
#                 FUNCTION bm::platform::bridge_page_script)
# HEADER declares FUNCTION as `std::string FUNCTION();`.
#
# The same file is the build step itself: cmake -DINPUT=.. -DOUTPUT=.. -DHEADER=.. -DFUNCTION=.. -P
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(REPEAT "[0-9a-f]" 40 line)  # 20 bytes a line
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}"
       "// Generated from ${name} at build time. Do not edit.\n"
       "#include \"${HEADER}\"\n\n"
       "namespace {\nconst unsigned char embedded[] = {\n${bytes}};\n}  // namespace\n\n"
       "std::string ${FUNCTION}() {\n"
       "  return std::string(reinterpret_cast<const char*>(embedded), sizeof embedded);\n}\n")
  return()
endif()

function(bm_embed_text)
  cmake_parse_arguments(E "" "OUTPUT;FILE;HEADER;FUNCTION" "" ${ARGN})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_FILE} -DOUTPUT=${E_OUTPUT} -DHEADER=${E_HEADER}
            -DFUNCTION=${E_FUNCTION} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${E_FILE} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
endfunction()
