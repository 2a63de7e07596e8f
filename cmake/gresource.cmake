# ruvo_gresource(TARGET <lib> PREFIX <resource folder> CNAME <c name> FILES <alias>=<path> ...):
# compiles the files into a GResource (glib-compile-resources) whose C source becomes the
# static library <lib>. Nothing registers itself: the program that serves the files calls
# <c name>_register_resource() (declared extern "C") before it looks them up.
# Each file is served under <resource folder>/<alias>; the files are dependencies of the
# build, so a changed page is compiled in again.
find_program(RUVO_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(ruvo_gresource)
  cmake_parse_arguments(ARG "" "TARGET;PREFIX;CNAME" "FILES" ${ARGN})
  set(xml "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.gresource.xml")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.gresource.c")
  set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${ARG_PREFIX}\">\n")
  set(deps)
  foreach(entry ${ARG_FILES})
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} alias)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 path)
    string(APPEND body "    <file alias=\"${alias}\">${path}</file>\n")
    list(APPEND deps "${path}")
  endforeach()
  string(APPEND body "  </gresource>\n</gresources>\n")
  file(GENERATE OUTPUT "${xml}" CONTENT "${body}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${RUVO_GLIB_COMPILE_RESOURCES} --sourcedir=/ --target=${out} --generate-source
            --manual-register --c-name ${ARG_CNAME} ${xml}
    DEPENDS ${deps} "${xml}"
    COMMENT "GResource ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC "${out}")
  # Generated C: the project's warnings are not its business.
  set_source_files_properties("${out}" PROPERTIES COMPILE_OPTIONS "-w")
  target_link_libraries(${ARG_TARGET} PUBLIC PkgConfig::RUVO_GIO)
endfunction()
