# Installing the kit for algorithm authors (component module_kit): the interface
# and module headers, the metered libraries every module links (the metered C++
# runtime and its headers among them), the metering pass, and the CMake package that gives an author's own project
# zun_add_metered_module after find_package(zun CONFIG REQUIRED).
#   cmake --install BUILD --component module_kit --prefix PREFIX
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZUN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zun)
set(ZUN_INSTALL_PASS ${CMAKE_INSTALL_LIBDIR}/zun/ZunMeteringPass.so)
set(ZUN_INSTALL_CXX_RUNTIME_INCLUDE ${CMAKE_INSTALL_INCLUDEDIR}/zun/c++/v1)
set(ZUN_INSTALL_CXX_RUNTIME_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zun)
set(ZUN_INSTALL_REFUSED_HEADERS ${CMAKE_INSTALL_INCLUDEDIR}/zun/refused)

# What a module links, and everything that links in turn: the export set must be whole.
# The profiled variants are what a module built with PROFILE links.
set(kit_targets "")
set(pending zun_boundary zun_metering_runtime zun_libc zun_challenges_metered zun_algorithms_metered
  zun_boundary_profiled zun_profile_runtime zun_challenges_profiled zun_algorithms_profiled)
while(pending)
  list(POP_FRONT pending target)
  if(target IN_LIST kit_targets OR NOT TARGET ${target})
    continue()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    message(FATAL_ERROR "metered library code depends on the imported target ${target}; "
                        "modules may use only the standard library")
  endif()
  list(APPEND kit_targets ${target})
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(links)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
  endif()
endwhile()

install(TARGETS ${kit_targets} EXPORT zunTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT module_kit
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zunTargets NAMESPACE zun:: DESTINATION ${ZUN_INSTALL_CMAKEDIR} COMPONENT module_kit)
install(FILES $<TARGET_FILE:ZunMeteringPass> DESTINATION ${CMAKE_INSTALL_LIBDIR}/zun COMPONENT module_kit)
# The module check that every module's build runs.
set(ZUN_INSTALL_MODULE_CHECK ${CMAKE_INSTALL_LIBDIR}/zun/zun-module-check)
install(PROGRAMS $<TARGET_FILE:zun-module-check> DESTINATION ${CMAKE_INSTALL_LIBDIR}/zun COMPONENT module_kit)
# The metered C++ runtime: its archives and the headers metered code compiles against.
install(FILES ${ZUN_CXX_RUNTIME_LIBRARIES} DESTINATION ${ZUN_INSTALL_CXX_RUNTIME_LIBDIR} COMPONENT module_kit)
install(DIRECTORY ${ZUN_CXX_RUNTIME_INCLUDE_DIR}/ DESTINATION ${ZUN_INSTALL_CXX_RUNTIME_INCLUDE} COMPONENT module_kit)
# The C++ library's headers that a module cannot use, each refused with its reason.
install(DIRECTORY module/refused_headers/ DESTINATION ${ZUN_INSTALL_REFUSED_HEADERS} COMPONENT module_kit)

# The headers an algorithm's sources include, laid out as in the build tree's include paths.
foreach(dir include metering/include metering/memory/include foundation/include)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT module_kit
    FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
endforeach()
# Modules written when these headers all lay under zun/ keep building: each
# former name forwards to the header's own folder.
foreach(moved algorithm.hpp=zun_algorithms error_report.hpp=zun_foundation json.hpp=zun_foundation
        panic.hpp=zun_foundation text.hpp=zun_foundation memory.hpp=zun_memory vec.hpp=zun_memory
        host_allocator.hpp=zun_memory metering_names.h=zun_metering profile_names.h=zun_metering)
  string(REPLACE "=" ";" moved "${moved}")
  list(GET moved 0 name)
  list(GET moved 1 folder)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/forwarding_headers/zun/${name}
    CONTENT "// Formerly zun/${name}; it is now ${folder}/${name}.\n#pragma once\n#include \"${folder}/${name}\"\n")
endforeach()
install(DIRECTORY ${CMAKE_BINARY_DIR}/forwarding_headers/zun DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT module_kit)
# The text forms and the QKP reader are host-side.
install(DIRECTORY challenges/src/knapsack DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT module_kit
  FILES_MATCHING PATTERN "*.hpp" PATTERN "text" EXCLUDE PATTERN "qkp" EXCLUDE PATTERN "text_forms.hpp" EXCLUDE)
install(DIRECTORY algorithms/src/zun_algorithms DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT module_kit
  FILES_MATCHING PATTERN "*.hpp")

configure_package_config_file(cmake/zunConfig.cmake.in ${CMAKE_BINARY_DIR}/zunConfig.cmake
  INSTALL_DESTINATION ${ZUN_INSTALL_CMAKEDIR}
  PATH_VARS ZUN_INSTALL_PASS ZUN_INSTALL_MODULE_CHECK ZUN_INSTALL_CXX_RUNTIME_INCLUDE ZUN_INSTALL_CXX_RUNTIME_LIBDIR
    ZUN_INSTALL_REFUSED_HEADERS)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zunConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zunConfig.cmake ${CMAKE_BINARY_DIR}/zunConfigVersion.cmake
  cmake/zun_metered_module.cmake cmake/zun_path_maps.cmake cmake/zun_module_manifest.cmake
  cmake/module_exports.map cmake/module_profile_exports.map
  cmake/module_imports.list
  DESTINATION ${ZUN_INSTALL_CMAKEDIR} COMPONENT module_kit)
