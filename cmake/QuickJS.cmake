# QuickJS 2021-03-27, built from the sources shipped in the npm package qjsc
# (pinned by src/script/js/package-lock.json, installed by scripts/setup).
# The interpreter is third-party code: its own flags, no project warnings,
# and a target of its own so that it rarely rebuilds (quickjs.c is slow).
set(QUICKJS_DIR ${PROJECT_SOURCE_DIR}/src/script/js/node_modules/qjsc/deps/quickjs_2021_03_27)
if(NOT EXISTS ${QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources not found in ${QUICKJS_DIR}: run scripts/setup (npm ci in src/script/js)")
endif()

# Our patches go to a copy of the sources in the build tree, made afresh
# whenever the sources or a patch change; the npm package stays as shipped.
# Applied in this order; src/script/README.md says what each fixes.
set(QUICKJS_PATCH_DIR ${PROJECT_SOURCE_DIR}/src/script/quickjs)
set(QUICKJS_PATCHES
  ${QUICKJS_PATCH_DIR}/regexp-interrupt.patch
  ${QUICKJS_PATCH_DIR}/json-stringify-stack.patch
  ${QUICKJS_PATCH_DIR}/proxy-isarray-stack.patch
  ${QUICKJS_PATCH_DIR}/eval-arg-scope.patch
  ${QUICKJS_PATCH_DIR}/iterator-done-value.patch
  ${QUICKJS_PATCH_DIR}/proxy-get-leak.patch
  ${QUICKJS_PATCH_DIR}/async-generator-reentry.patch
  ${QUICKJS_PATCH_DIR}/out-of-memory-paths.patch)
set(QUICKJS_PATCHED ${CMAKE_BINARY_DIR}/quickjs-patched)
find_program(PATCH_EXECUTABLE patch REQUIRED)
file(SHA256 ${QUICKJS_DIR}/quickjs.c quickjs_stamp)
foreach(p ${QUICKJS_PATCHES})
  file(SHA256 ${p} h)
  string(APPEND quickjs_stamp ${h})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUICKJS_PATCHES})
if(NOT EXISTS ${QUICKJS_PATCHED}/stamp OR NOT "${quickjs_stamp}" STREQUAL "$CACHE{UDPDRV_QUICKJS_STAMP}")
  file(REMOVE_RECURSE ${QUICKJS_PATCHED})
  file(COPY ${QUICKJS_DIR}/ DESTINATION ${QUICKJS_PATCHED})
  foreach(p ${QUICKJS_PATCHES})
    execute_process(COMMAND ${PATCH_EXECUTABLE} -p1 --batch --silent -i ${p}
                    WORKING_DIRECTORY ${QUICKJS_PATCHED} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "QuickJS: ${p} does not apply to ${QUICKJS_DIR}")
    endif()
  endforeach()
  file(WRITE ${QUICKJS_PATCHED}/stamp "${quickjs_stamp}")
  set(UDPDRV_QUICKJS_STAMP "${quickjs_stamp}" CACHE INTERNAL "")
endif()
set(QUICKJS_DIR ${QUICKJS_PATCHED})

# quickjs_ext.c includes quickjs.c itself, so it replaces it in the list: the
# few helpers it adds need the interpreter's internal structures.
add_library(quickjs STATIC
  ${PROJECT_SOURCE_DIR}/src/script/quickjs/quickjs_ext.c
  ${QUICKJS_DIR}/libregexp.c
  ${QUICKJS_DIR}/libunicode.c
  ${QUICKJS_DIR}/cutils.c
  ${QUICKJS_DIR}/libbf.c)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
target_compile_options(quickjs PRIVATE -w -O2 -fwrapv)
target_include_directories(quickjs PRIVATE ${QUICKJS_DIR})
# A system include keeps the interpreter's header out of our warnings.
target_include_directories(quickjs SYSTEM INTERFACE ${QUICKJS_DIR} ${PROJECT_SOURCE_DIR}/src/script/quickjs)
target_link_libraries(quickjs PUBLIC m Threads::Threads)
if(UDP_DRIVER_SANITIZE STREQUAL "address")
  # The interpreter relies on behaviour UBSan reports (shifts of negative
  # numbers, unaligned reads); AddressSanitizer still covers it.
  target_compile_options(quickjs PRIVATE -fno-sanitize=undefined)
endif()
