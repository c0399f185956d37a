# cmake -DBUILD_DIR=... -DWORK_DIR=... -DVERSION=... -DLIBDIR=... -DINCLUDEDIR=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result)
    message(FATAL_ERROR "${ARGN} failed (${result}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(require_tool name package)
  find_program(tool_${name} ${name})
  if(NOT tool_${name})
    message(FATAL_ERROR "${name} is missing: scripts/install-deps installs ${package}")
  endif()
  set(${name} ${tool_${name}} PARENT_SCOPE)
endfunction()

require_tool(desktop-file-validate desktop-file-utils)
require_tool(update-mime-database shared-mime-info)
require_tool(gio libglib2.0-bin)
require_tool(man man-db)
require_tool(lexgrog man-db)
require_tool(bash bash)

set(prefix ${WORK_DIR}/usr)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file
    bin/varnpatch bin/varnpatch-gui
    share/applications/varnpatch.desktop
    share/mime/packages/varnpatch.xml
    share/icons/hicolor/scalable/apps/varnpatch.svg
    share/icons/hicolor/256x256/apps/varnpatch.png
    share/icons/hicolor/48x48/apps/varnpatch.png
    share/icons/hicolor/scalable/mimetypes/application-x-varnpatch.svg
    share/man/man1/varnpatch.1.gz share/man/man1/varnpatch-gui.1.gz
    share/bash-completion/completions/varnpatch
    ${LIBDIR}/libvarnpatch.so.0 ${LIBDIR}/libvarnpatch.so ${LIBDIR}/pkgconfig/varnpatch.pc
    ${INCLUDEDIR}/varnpatch.h)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "cmake --install did not put ${file} in place")
  endif()
endforeach()

# The entry is valid and opens .vrn files with the app, which takes the file as its patch.
set(entry ${prefix}/share/applications/varnpatch.desktop)
run(${desktop-file-validate} ${entry})
file(STRINGS ${entry} lines)
foreach(line "Exec=varnpatch-gui %f" "MimeType=application/x-varnpatch;" "Icon=varnpatch")
  if(NOT line IN_LIST lines)
    message(FATAL_ERROR "the desktop entry lacks '${line}'")
  endif()
endforeach()

# The MIME database built from what was installed maps *.vrn to the type.
run(${update-mime-database} ${prefix}/share/mime)
file(READ ${prefix}/share/mime/globs2 globs)
if(NOT globs MATCHES "application/x-varnpatch:\\*\\.vrn")
  message(FATAL_ERROR "the MIME database does not know *.vrn:\n${globs}")
endif()

# It also knows a compact patch by its first bytes, under any name; a plain patch has no
# header, so without its extension it is not taken for one. The look-up reads only this
# database: the data folders name nothing else.
function(content_type path var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env HOME=${WORK_DIR} XDG_DATA_HOME=${WORK_DIR}/no-data
      XDG_DATA_DIRS=${prefix}/share ${gio} info -a standard::content-type ${path}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(result OR NOT out MATCHES "standard::content-type: ([^\n]+)")
    message(FATAL_ERROR "gio info ${path} failed (${result}):\n${out}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
set(inputs ${WORK_DIR}/inputs)
file(WRITE ${inputs}/old.bin "The original text of a small file, long enough to share runs.\n")
file(WRITE ${inputs}/new.bin "The original text of a small file, long enough to share a run.\n")
run(${prefix}/bin/varnpatch create --compact ${inputs}/old.bin ${inputs}/new.bin
  -o ${inputs}/compact-update -q)
run(${prefix}/bin/varnpatch create ${inputs}/old.bin ${inputs}/new.bin -o ${inputs}/plain-update -q)
content_type(${inputs}/compact-update type)
if(NOT type STREQUAL "application/x-varnpatch")
  message(FATAL_ERROR "a compact patch without .vrn was taken for ${type}")
endif()
content_type(${inputs}/plain-update type)
if(type STREQUAL "application/x-varnpatch")
  message(FATAL_ERROR "a plain patch without .vrn was taken for a patch by its contents")
endif()

# The installed programs run, and both answer -V and --version alike: their name and the
# version that was built.
foreach(program varnpatch varnpatch-gui)
  foreach(option -V --version)
    run(${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${prefix}/bin/${program} ${option})
    if(NOT out MATCHES "(^|\n)${program} ${VERSION}\n")
      message(FATAL_ERROR "${program} ${option} said: ${out}")
    endif()
  endforeach()
endforeach()

# The manual pages render without a warning, name their program for whatis and apropos,
# and carry the version that was built.
foreach(page varnpatch varnpatch-gui)
  set(file ${prefix}/share/man/man1/${page}.1.gz)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 ${man} --warnings -E UTF-8 -l ${file}
    RESULT_VARIABLE result OUTPUT_VARIABLE shown ERROR_VARIABLE warnings)
  if(result OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l ${file} failed (${result}) or warned:\n${warnings}")
  endif()
  foreach(part "NAME" "SYNOPSIS" "DESCRIPTION" "OPTIONS" "SEE ALSO" "VarnPatch ${VERSION}")
    if(NOT shown MATCHES "${part}")
      message(FATAL_ERROR "${page}(1) shows no '${part}':\n${shown}")
    endif()
  endforeach()
  run(${lexgrog} ${file})
  if(NOT out MATCHES "\"${page} - make and apply binary patches")
    message(FATAL_ERROR "lexgrog does not find the NAME line of ${page}(1): ${out}")
  endif()
endforeach()

# The completion loads into bash and completes the program's commands.
set(completion ${prefix}/share/bash-completion/completions/varnpatch)
run(${bash} --norc -c "source '${completion}' && complete -p varnpatch && \
COMP_WORDS=(varnpatch a '') COMP_CWORD=1 && _varnpatch && echo \"offered: \${COMPREPLY[*]}\"")
if(NOT out MATCHES "complete -F _varnpatch varnpatch" OR NOT out MATCHES "offered: apply\n")
  message(FATAL_ERROR "the installed completion does not complete varnpatch:\n${out}")
endif()
