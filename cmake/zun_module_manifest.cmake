# Writes MODULE.build.json: the module's file name and SHA-256, and what it was
# built with. Run after each link of a module (zun_add_metered_module).
#   cmake -DMODULE=... -DPASS=... -DKIT_VERSION=... -DCOMPILER=... -DCOMPILER_PACKAGE=...
#         -DMODE=... -DBUILD_TYPE=... -DFLAGS=... -P zun_module_manifest.cmake
file(SHA256 ${MODULE} module_sha256)
file(SHA256 ${PASS} pass_sha256)
get_filename_component(module_name ${MODULE} NAME)
string(STRIP "${FLAGS}" FLAGS)
set(json "{}")
foreach(pair IN ITEMS module=module_name sha256=module_sha256 kit_version=KIT_VERSION
        metering_pass_sha256=pass_sha256 compiler=COMPILER compiler_package=COMPILER_PACKAGE
        metering_mode=MODE build_type=BUILD_TYPE cxx_flags=FLAGS)
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 key)
  list(GET pair 1 variable)
  string(REPLACE "\\" "\\\\" value "${${variable}}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(JSON json SET "${json}" ${key} "\"${value}\"")
endforeach()
file(WRITE ${MODULE}.build.json "${json}\n")
