# The default manifest is compiled into the program as a byte array. The generator that writes
# the array first reads the document with the program's own reader, so a document the program
# could not read fails the build instead of shipping.
function(dh_embed_manifest target)
  set(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  set(doc ${root}/src/manifest/default_manifest.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/default_manifest_bytes.cpp)

  add_executable(dh_manifest_embed
    ${root}/src/manifest/embed/main.cpp
    ${root}/src/platform/json_tree.cpp
    ${root}/src/manifest/record_reader.cpp
    ${root}/src/manifest/manifest.cpp)
  target_include_directories(dh_manifest_embed PRIVATE ${root}/src)
  target_link_libraries(dh_manifest_embed PRIVATE fmt::fmt nlohmann_json::nlohmann_json)

  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:dh_manifest_embed> ${doc} ${out}
    DEPENDS dh_manifest_embed ${doc}
    COMMENT "Checking and embedding the default manifest"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
