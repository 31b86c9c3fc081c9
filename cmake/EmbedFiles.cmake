# embed_files(TARGET <target> NAME <stem> NAMESPACE <ns> FUNCTION <fn> BASE <dir> FILES <files...>)
#
# Compiles the files' bytes into <target>: a source generated at build time (again whenever a
# file changes) defines `std::span<const voruduv_studio::utils::EmbeddedFile> <ns>::<fn>()`, one
# element per file in the order given, each named by its path relative to BASE.
set(EMBED_FILES_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_files_generate.cmake)

function(embed_files)
  cmake_parse_arguments(EMBED "" "TARGET;NAME;NAMESPACE;FUNCTION;BASE" "FILES" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMBED_NAME}.cpp)
  string(REPLACE ";" "|" files "${EMBED_FILES}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DNAMESPACE=${EMBED_NAMESPACE}
            -DFUNCTION=${EMBED_FUNCTION} -DBASE=${EMBED_BASE} "-DFILES=${files}"
            -P ${EMBED_FILES_GENERATOR}
    DEPENDS ${EMBED_FILES} ${EMBED_FILES_GENERATOR}
    COMMENT "Embedding ${EMBED_NAME}"
    VERBATIM)
  target_sources(${EMBED_TARGET} PRIVATE ${output})
endfunction()
