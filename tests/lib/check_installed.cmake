# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE=lib_usage.c -DC_COMPILER=... -DC_FLAGS=...
#   -DVARNPATCH=... -DLIBDIR=... -DINCLUDEDIR=... -DVERSION=... -P check_installed.cmake
#
# The library as a user gets it: installed with `cmake --install`, found through pkg-config,
# linked by a C program that the C compiler builds from varnpatch.h alone.
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(tool pkg-config readelf)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is missing: scripts/install-deps installs it")
  endif()
endforeach()

set(prefix ${WORK_DIR}/usr)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(major "")
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(file ${LIBDIR}/libvarnpatch.so.${VERSION} ${LIBDIR}/libvarnpatch.so.${major}
    ${LIBDIR}/libvarnpatch.so ${INCLUDEDIR}/varnpatch.h ${LIBDIR}/pkgconfig/varnpatch.pc)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "cmake --install did not put ${file} in place")
  endif()
endforeach()
# Programs linked against it record the major version only.
run(${found_readelf} -d ${prefix}/${LIBDIR}/libvarnpatch.so.${VERSION})
if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[libvarnpatch\\.so\\.${major}\\]")
  message(FATAL_ERROR "libvarnpatch's SONAME is not libvarnpatch.so.${major}:\n${out}")
endif()

# Found through pkg-config, and nothing else: the C program is built with its flags only.
set(pkg ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig ${found_pkg-config})
run(${pkg} --modversion varnpatch)
string(STRIP "${out}" version)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config says varnpatch ${version}, not ${VERSION}")
endif()
run(${pkg} --cflags --libs varnpatch)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${pkg} --variable=libdir varnpatch)
string(STRIP "${out}" libdir)
separate_arguments(sanitize UNIX_COMMAND "${C_FLAGS}")
set(program ${WORK_DIR}/lib_usage)
run(${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${sanitize} ${SOURCE} -o ${program}
  ${flags} -Wl,-rpath,${libdir})
run(${found_readelf} -d ${program})
if(NOT out MATCHES "\\(NEEDED\\)[^\n]*\\[libvarnpatch\\.so\\.${major}\\]")
  message(FATAL_ERROR "the program does not load libvarnpatch.so.${major}:\n${out}")
endif()

# The same inputs through the command line and through the library give the same patches.
set(data ${WORK_DIR}/data)
file(MAKE_DIRECTORY ${data})
run(${program} inputs ${data})
run(${VARNPATCH} create ${data}/original.bin ${data}/modified.bin -o ${data}/cli-plain.vrn -q)
run(${VARNPATCH} create --compact ${data}/original.bin ${data}/modified.bin
  -o ${data}/cli-compact.vrn -q)
execute_process(COMMAND ${program} check ${data} ${VERSION}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result)
  message(FATAL_ERROR "the C program's checks failed (${result}):\n${out}\n${err}")
endif()
# The library wrote nothing to the program's standard output or error.
if(NOT out STREQUAL "" OR NOT err STREQUAL "")
  message(FATAL_ERROR "the library wrote to standard output or error:\n${out}\n${err}")
endif()
