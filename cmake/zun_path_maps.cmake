# The path maps that keep a build's folders out of what it builds.
#   zun_path_map_options(OUT SOURCE_DIR BINARY_DIR [KIT_DIR])
#       compile options (C and C++) under which the source folder's paths are
#       written relative to it, the build folder's as build/..., an installed
#       kit's as zun-kit/..., and the debug information's compilation folder
#       is "." (the source root, against which the relative names resolve):
#       __FILE__, std::source_location and the line tables then name no
#       folder of this machine, so the objects' bytes follow their sources.
# Later maps take precedence where folders nest (clang applies the last
# debug map that matches, and the longest macro map), so the build folder
# inside the checkout and a kit inside either come out as their own.
function(zun_path_map_options out source_dir binary_dir)
  set(maps -ffile-prefix-map=${source_dir}/= -ffile-prefix-map=${binary_dir}/=build/)
  if(ARGC GREATER 3)
    list(APPEND maps -ffile-prefix-map=${ARGV3}/=zun-kit/)
  endif()
  list(APPEND maps -fdebug-compilation-dir=.)
  set(options "")
  foreach(map IN LISTS maps)
    list(APPEND options "$<$<COMPILE_LANGUAGE:C,CXX>:${map}>")
  endforeach()
  set(${out} ${options} PARENT_SCOPE)
endfunction()
