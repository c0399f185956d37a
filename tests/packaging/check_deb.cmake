# cmake -DBUILD_DIR=... -DWORK_DIR=... -DCPACK=... -DVERSION=... -DLIBDIR=... -DINCLUDEDIR=... -P check_deb.cmake
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(tool dpkg-deb dpkg-shlibdeps file)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "${tool} is missing: scripts/install-deps installs it")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB packages ${WORK_DIR}/*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${packages}")
endif()

# The libraries the programs and libvarnpatch link are declared, and so is the MIME database.
run(${found_dpkg-deb} -f ${packages} Depends)
foreach(need libc6 libstdc\\+\\+6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6dbus6 shared-mime-info
    libzstd1 libxxhash0)
  if(NOT out MATCHES "(^|, )${need}( |,|$)")
    message(FATAL_ERROR "the package does not declare ${need}: ${out}")
  endif()
endforeach()

run(${found_dpkg-deb} -c ${packages})
foreach(file
    ./usr/bin/varnpatch ./usr/bin/varnpatch-gui
    ./usr/share/applications/varnpatch.desktop
    ./usr/share/mime/packages/varnpatch.xml
    ./usr/share/icons/hicolor/scalable/apps/varnpatch.svg
    ./usr/share/man/man1/varnpatch.1.gz ./usr/share/man/man1/varnpatch-gui.1.gz
    ./usr/share/bash-completion/completions/varnpatch
    ./usr/${LIBDIR}/libvarnpatch.so.${VERSION} ./usr/${LIBDIR}/pkgconfig/varnpatch.pc
    ./usr/${INCLUDEDIR}/varnpatch.h)
  string(REPLACE "." "\\." pattern "${file}")
  if(NOT out MATCHES " ${pattern}\n")
    message(FATAL_ERROR "the package lacks ${file}:\n${out}")
  endif()
endforeach()
# The library's name for its major version is a link, as ldconfig makes it.
string(REPLACE "." "\\." version "${VERSION}")
if(NOT out MATCHES " \\./usr/${LIBDIR}/libvarnpatch\\.so\\.0 -> libvarnpatch\\.so\\.${version}\n")
  message(FATAL_ERROR "the package lacks the link libvarnpatch.so.0:\n${out}")
endif()

# Packages that link the library learn their dependency on this one from its shlibs file.
run(${found_dpkg-deb} --info ${packages} shlibs)
if(NOT out MATCHES "libvarnpatch 0 varnpatch")
  message(FATAL_ERROR "the package's shlibs file does not name libvarnpatch.so.0:\n${out}")
endif()
