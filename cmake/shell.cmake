# The installer window: GTK 3, WebKitGTK 4.1 and Brotli for dh_shell, the host tool that embeds
# a folder (the web front end, the icons) or the window icon's pixels into a target, and the
# window module that the program opens.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(GDKPIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
# The toolkit's own X11 library: the shell takes over its handler of a broken connection.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

set(DH_SHELL_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

add_executable(dh_shell_embed ${DH_SHELL_ROOT}/src/shell/embed/main.cpp)
target_link_libraries(dh_shell_embed PRIVATE dh_platform PkgConfig::BROTLIENC PkgConfig::GDKPIXBUF)

# Embeds every file under `folder` into `target` as the table returned by `function`
# (a qualified name, "dh::shell::embedded_frontend").
function(dh_embed_folder target folder function)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${folder}/*)
  string(MAKE_C_IDENTIFIER ${function} stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_${stem}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:dh_shell_embed> folder ${folder} ${out} ${function}
    DEPENDS dh_shell_embed ${inputs}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Embeds a PNG image as raw RGBA pixels returned by `function`.
function(dh_embed_rgba target png width height function)
  string(MAKE_C_IDENTIFIER ${function} stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_${stem}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:dh_shell_embed> rgba ${png} ${width} ${height} ${out} ${function}
    DEPENDS dh_shell_embed ${png}
    COMMENT "Embedding ${png}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

function(dh_shell_setup target)
  target_link_libraries(${target} PUBLIC PkgConfig::GTK3 PkgConfig::WEBKITGTK PkgConfig::BROTLIDEC PkgConfig::X11)
  dh_embed_folder(${target} ${DH_SHELL_ROOT}/ui dh::shell::embedded_frontend)
  dh_embed_folder(${target} ${DH_SHELL_ROOT}/icons dh::shell::embedded_icons)
  dh_embed_rgba(${target} ${DH_SHELL_ROOT}/icons/32x32.png 32 32 dh::shell::embedded_window_icon)
endfunction()

# The window role as a module that the program opens at run time (dlopen), placed beside the
# executable: `entry` defines the module's one exported function, `shell` is linked in whole with
# everything it needs. Nothing of it is visible outside but that function, and every reference
# is settled when it is built.
function(dh_window_module target entry shell)
  add_library(${target} MODULE ${entry})
  target_link_libraries(${target} PRIVATE ${shell})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME ${target}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
