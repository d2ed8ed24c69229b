# The runtime's sources, staged for its build: every folder links to the
# fetched tree, except libunwind, which is copied with one change.
#
# libunwind looks up glibc's _dl_find_object once, on its first unwind, and
# keeps the pointer in a static: the process's first panic then ran metered
# blocks that later ones skip, and panics racing on several threads paid for
# the lookup as often as the race let them. A module keeps no state between
# calls, so the copy looks it up on every search instead (an unmetered
# dlsym; the blocks around it are the same on every call).
#   zun_stage_runtime_sources(OUT SOURCE STAGED)
#       stage SOURCE (the fetched tree) in STAGED; OUT names the tree to build
function(zun_stage_runtime_sources out source staged)
  set(file libunwind/src/AddressSpace.hpp)
  set(cached [[
  static decltype(_dl_find_object) *dlFindObject;
  static bool dlFindObjectChecked = false;
  if (!dlFindObjectChecked) {
    dlFindObject = reinterpret_cast<decltype(_dl_find_object) *>(
        dlsym(RTLD_DEFAULT, "_dl_find_object"));
    dlFindObjectChecked = true;
  }
]])
  set(uncached [[
  // Looked up on every search, never kept: the first unwind must run the
  // same code as every later one.
  decltype(_dl_find_object) *dlFindObject =
      reinterpret_cast<decltype(_dl_find_object) *>(
          dlsym(RTLD_DEFAULT, "_dl_find_object"));
]])
  file(READ ${source}/${file} text)
  string(FIND "${text}" "${cached}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${source}/${file} does not cache _dl_find_object as LLVM 19's does; "
                        "the unwinder's first-use state cannot be taken out of these sources")
  endif()
  string(REPLACE "${cached}" "${uncached}" text "${text}")
  # Restaged when the fetched tree or this change moves.
  string(SHA256 key "${source}\n${text}")
  set(${out} ${staged} PARENT_SCOPE)
  if(EXISTS ${staged}/.staged AND EXISTS ${staged}/${file})
    file(READ ${staged}/.staged done)
    if(done STREQUAL key)
      return()
    endif()
  endif()
  file(REMOVE_RECURSE ${staged})
  file(MAKE_DIRECTORY ${staged})
  file(GLOB entries RELATIVE ${source} ${source}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry STREQUAL "libunwind")
      file(CREATE_LINK ${source}/${entry} ${staged}/${entry} SYMBOLIC)
    endif()
  endforeach()
  file(COPY ${source}/libunwind DESTINATION ${staged})
  file(WRITE ${staged}/${file} "${text}")
  file(WRITE ${staged}/.staged "${key}")
endfunction()
