# The esxi build as it goes onto a host: programs that carry their own C++
# runtime, the install layout under /opt/zuld and the esxcli extension, and
# the VIB package of that layout (target "vib").

set(ZUL_ESXI_PROGRAMS "")
foreach(prog zul_esxcli pqtd_rev_esxcli zul_diag zul_esxcli_answer)
  if(TARGET ${prog})
    list(APPEND ZUL_ESXI_PROGRAMS ${prog})
  endif()
endforeach()

option(ZUL_STATIC_RUNTIME "Link the C++ runtime and libgcc into the esxi programs" ON)
option(ZUL_FULLY_STATIC "Link the esxi programs fully statically, the C library included" ON)

# The host has a C library but no C++ runtime of a version we can rely on,
# so the esxi programs take libstdc++ and libgcc in. Linked against the
# build machine's shared C library they would still need its newest symbol
# versions (the unwinder in libgcc_eh asks for _dl_find_object, GLIBC_2.35,
# on a current toolchain), which an older C library on the host lacks; so
# by default the C library is linked in as well. The programs use nothing
# that a static C library cannot do (no name service lookups, no dlopen).
# Sanitizer runtimes need the shared runtime, so sanitizer builds stay
# dynamic (as does a build with ZUL_STATIC_RUNTIME off, kept for comparing
# start-up costs).
if(ZUL_SANITIZE OR ZUL_TSAN OR NOT ZUL_STATIC_RUNTIME)
  set(ZUL_SELF_CONTAINED OFF)
else()
  set(ZUL_SELF_CONTAINED ON)
  foreach(prog ${ZUL_ESXI_PROGRAMS})
    if(ZUL_FULLY_STATIC)
      target_link_options(${prog} PRIVATE -static)
    else()
      target_link_options(${prog} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endforeach()
  # The sim programs take the C++ runtime and libgcc in as well, so that a
  # simulated run starts as a host run does: binding the shared libstdc++'s
  # symbols at start-up was most of a short run's instructions. Their C
  # library stays shared, so that valgrind memcheck still follows them
  # (tests/memcheck/run-memcheck). The switches above that keep the esxi
  # programs dynamic keep these dynamic too.
  foreach(prog zul_esxcli_sim pqtd_rev_esxcli_sim zul_diag_sim zul_esxcli_answer_sim)
    if(TARGET ${prog})
      target_link_options(${prog} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endforeach()
endif()

# Install layout: the programs where the host keeps the agent's tools and
# the esxcli extension where esxcli looks for extensions. Nothing of the sim
# build, the simulator or the tests is installed.
set(ZUL_INSTALL_BINDIR opt/zuld/bin)
set(ZUL_INSTALL_ESXCLI_EXTDIR usr/lib/vmware/esxcli/ext)
install(TARGETS ${ZUL_ESXI_PROGRAMS} RUNTIME DESTINATION ${ZUL_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/esxcli-zul.xml
  DESTINATION ${ZUL_INSTALL_ESXCLI_EXTDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The VIB package: the install layout (stripped) staged under the build
# tree and packed by packaging/make-vib.sh.
set(ZUL_VIB_NAME "zul-tools" CACHE STRING "Name of the VIB package")
set(ZUL_VIB_VENDOR "ZUL" CACHE STRING "Vendor named in the VIB package")
# The host release the package is for, declared once: the VIB's
# system-requires names it, and the bundle takes it from there for its
# vendor index and its component's platform.
set(ZUL_ESXI_RELEASE "8.0" CACHE STRING "ESXi release the package is for")
# The 8.0 package is 1.0.0-1. A package for another release carries the
# release in its version (1.0.0-1.900 for 9.0, 1.0.0-1.910 for 9.1), so that
# both can lie in one depot: a depot, like a host, refuses a second
# component of the same name and version with other content. The release's
# version is also the higher one, as a host that moves to it expects.
set(ZUL_VIB_VERSION "" CACHE STRING
  "Version of the VIB package (empty: 1.0.0-1 for ESXi 8.0, 1.0.0-1.NNN for release N.N)")
set(ZUL_8_0_VERSION "1.0.0-1")
if(NOT ZUL_ESXI_RELEASE MATCHES "^([0-9]+)\\.([0-9])(\\.[0-9]+)*$")
  message(FATAL_ERROR "ZUL_ESXI_RELEASE ${ZUL_ESXI_RELEASE}: give the host release as MAJOR.MINOR, e.g. 8.0 or 9.0")
endif()
math(EXPR ZUL_RELEASE_DIGITS "${CMAKE_MATCH_1} * 100 + ${CMAKE_MATCH_2} * 10")
if(ZUL_VIB_VERSION STREQUAL "")
  if(ZUL_ESXI_RELEASE STREQUAL "8.0")
    set(ZUL_VIB_VERSION ${ZUL_8_0_VERSION})
  else()
    set(ZUL_VIB_VERSION "${ZUL_8_0_VERSION}.${ZUL_RELEASE_DIGITS}")
  endif()
elseif(ZUL_VIB_VERSION STREQUAL ZUL_8_0_VERSION AND NOT ZUL_ESXI_RELEASE STREQUAL "8.0")
  message(FATAL_ERROR "ZUL_VIB_VERSION ${ZUL_VIB_VERSION} is the version of the ESXi 8.0 package; "
    "a package for ${ZUL_ESXI_RELEASE} with it would clash with that one in a depot. "
    "Leave ZUL_VIB_VERSION empty (-DZUL_VIB_VERSION=) for ${ZUL_8_0_VERSION}.${ZUL_RELEASE_DIGITS}, "
    "or give another version.")
endif()
set(ZUL_VIB_FILE ${CMAKE_BINARY_DIR}/${ZUL_VIB_NAME}-${ZUL_VIB_VERSION}.vib)
set(ZUL_VIB_STAGE ${CMAKE_BINARY_DIR}/vib-stage)
set(ZUL_VIB_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/make-vib.sh)

# The offline bundle: one component holding the VIB above, byte for byte,
# written by depot/zul_bundle. Its settings are what image-based host
# management shows and asks for; none may be "Unknown".
set(ZUL_COMPONENT_NAME "${ZUL_VIB_NAME}" CACHE STRING "Name of the bundle's component")
set(ZUL_COMPONENT_UI "ZUL agent command-line tools" CACHE STRING
  "Display name of the bundle's component")
set(ZUL_COMPONENT_VERSION "" CACHE STRING "Version of the component (empty: the VIB version)")
set(ZUL_BUNDLE_VENDOR_NAME "ZUL" CACHE STRING "Vendor name of the bundle and its component")
set(ZUL_BUNDLE_VENDOR_CODE "ZUL" CACHE STRING "Three-letter vendor code of the bundle")
set(ZUL_BUNDLE_KB_URL "https://zul.example.com/kb/zul-tools" CACHE STRING
  "Knowledge-base address of the component")
set(ZUL_BUNDLE_CONTACT "support@zul.example.com" CACHE STRING "Contact of the component")
if(ZUL_COMPONENT_VERSION STREQUAL "")
  set(ZUL_BUNDLE_COMPONENT_VERSION ${ZUL_VIB_VERSION})
else()
  set(ZUL_BUNDLE_COMPONENT_VERSION ${ZUL_COMPONENT_VERSION})
endif()
set(ZUL_BUNDLE_FILE ${CMAKE_BINARY_DIR}/${ZUL_VIB_NAME}-${ZUL_VIB_VERSION}-offline-bundle.zip)

if(ZUL_SELF_CONTAINED)
  add_custom_command(OUTPUT ${ZUL_VIB_FILE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZUL_VIB_STAGE}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${ZUL_VIB_STAGE} --strip
    COMMAND sh ${ZUL_VIB_SCRIPT} --stage ${ZUL_VIB_STAGE} --out ${ZUL_VIB_FILE}
      --name ${ZUL_VIB_NAME} --version ${ZUL_VIB_VERSION} --vendor ${ZUL_VIB_VENDOR}
      --esxi-release ${ZUL_ESXI_RELEASE}
      --date-from ${CMAKE_SOURCE_DIR}
    DEPENDS ${ZUL_ESXI_PROGRAMS} ${ZUL_VIB_SCRIPT} ${CMAKE_SOURCE_DIR}/packaging/esxcli-zul.xml
    COMMENT "Packing ${ZUL_VIB_NAME}-${ZUL_VIB_VERSION}.vib"
    VERBATIM)
  add_custom_target(vib DEPENDS ${ZUL_VIB_FILE})
  add_custom_command(OUTPUT ${ZUL_BUNDLE_FILE}
    COMMAND zul_bundle --vib ${ZUL_VIB_FILE} --out ${ZUL_BUNDLE_FILE}
      --component-name ${ZUL_COMPONENT_NAME} --component-ui ${ZUL_COMPONENT_UI}
      --component-version ${ZUL_BUNDLE_COMPONENT_VERSION}
      --vendor-name ${ZUL_BUNDLE_VENDOR_NAME} --vendor-code ${ZUL_BUNDLE_VENDOR_CODE}
      --kb-url ${ZUL_BUNDLE_KB_URL} --contact ${ZUL_BUNDLE_CONTACT}
    DEPENDS ${ZUL_VIB_FILE} zul_bundle
    COMMENT "Packing ${ZUL_VIB_NAME}-${ZUL_VIB_VERSION}-offline-bundle.zip"
    VERBATIM)
  add_custom_target(bundle DEPENDS ${ZUL_BUNDLE_FILE})
else()
  # A package of sanitizer-instrumented programs, or of programs that need
  # a C++ runtime from the host, would not run there.
  add_custom_target(vib
    COMMAND ${CMAKE_COMMAND} -E echo
      "vib: package from a build with ZUL_STATIC_RUNTIME on and without ZUL_SANITIZE and ZUL_TSAN"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  add_custom_target(bundle DEPENDS vib)
endif()

# The tests of this layer get the settings above, and the build's package
# is made before its test runs.
if(TARGET esxi_selfcontained_test)
  target_compile_definitions(esxi_selfcontained_test PRIVATE
    ZUL_SELF_CONTAINED=$<BOOL:${ZUL_SELF_CONTAINED}>
    ZUL_FULLY_STATIC=$<BOOL:${ZUL_FULLY_STATIC}>)
endif()
if(TARGET vib_package_test)
  target_compile_definitions(vib_package_test PRIVATE
    ZUL_CMAKE_COMMAND="${CMAKE_COMMAND}"
    ZUL_VIB_FILE="${ZUL_VIB_FILE}"
    ZUL_VIB_STAGE="${ZUL_VIB_STAGE}"
    ZUL_VIB_NAME="${ZUL_VIB_NAME}"
    ZUL_VIB_VERSION="${ZUL_VIB_VERSION}"
    ZUL_VIB_VENDOR="${ZUL_VIB_VENDOR}"
    ZUL_ESXI_RELEASE="${ZUL_ESXI_RELEASE}"
    ZUL_VIB_BUILT=$<BOOL:${ZUL_SELF_CONTAINED}>)
  if(ZUL_SELF_CONTAINED)
    add_dependencies(vib_package_test vib)
  endif()
endif()
if(TARGET bundle_test)
  target_compile_definitions(bundle_test PRIVATE
    ZUL_BUNDLE_FILE="${ZUL_BUNDLE_FILE}"
    ZUL_BUNDLE_PROGRAM="$<TARGET_FILE:zul_bundle>"
    ZUL_VIB_FILE="${ZUL_VIB_FILE}"
    ZUL_VIB_NAME="${ZUL_VIB_NAME}"
    ZUL_VIB_VERSION="${ZUL_VIB_VERSION}"
    ZUL_VIB_VENDOR="${ZUL_VIB_VENDOR}"
    ZUL_ESXI_RELEASE="${ZUL_ESXI_RELEASE}"
    ZUL_COMPONENT_NAME="${ZUL_COMPONENT_NAME}"
    ZUL_COMPONENT_UI="${ZUL_COMPONENT_UI}"
    ZUL_BUNDLE_COMPONENT_VERSION="${ZUL_BUNDLE_COMPONENT_VERSION}"
    ZUL_BUNDLE_VENDOR_NAME="${ZUL_BUNDLE_VENDOR_NAME}"
    ZUL_BUNDLE_VENDOR_CODE="${ZUL_BUNDLE_VENDOR_CODE}"
    ZUL_BUNDLE_KB_URL="${ZUL_BUNDLE_KB_URL}"
    ZUL_BUNDLE_CONTACT="${ZUL_BUNDLE_CONTACT}"
    ZUL_VIB_BUILT=$<BOOL:${ZUL_SELF_CONTAINED}>)
  add_dependencies(bundle_test zul_bundle)
  if(ZUL_SELF_CONTAINED)
    add_dependencies(bundle_test bundle)
  endif()
endif()

# The rebuild test configures and builds copies of the source tree with the
# tools of this build.
if(TARGET bundle_rebuild_test)
  target_compile_definitions(bundle_rebuild_test PRIVATE
    ZUL_CMAKE_COMMAND="${CMAKE_COMMAND}"
    ZUL_C_COMPILER="${CMAKE_C_COMPILER}"
    ZUL_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    ZUL_BUILD_TYPE="${CMAKE_BUILD_TYPE}"
    ZUL_VIB_BUILT=$<BOOL:${ZUL_SELF_CONTAINED}>)
endif()

# The install-through-esxcli test applies the built bundle on a simulated
# host, so the bundle is made before it runs.
if(TARGET esxcli_software_test)
  target_compile_definitions(esxcli_software_test PRIVATE
    ZUL_BUNDLE_FILE="${ZUL_BUNDLE_FILE}"
    ZUL_BUNDLE_BUILT=$<BOOL:${ZUL_SELF_CONTAINED}>)
  if(ZUL_SELF_CONTAINED)
    add_dependencies(esxcli_software_test bundle)
  endif()
endif()
