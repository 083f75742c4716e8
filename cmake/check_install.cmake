# Installs the build into a fresh DESTDIR and checks the tree: exactly the
# files below, icons of the size their folder names, a launcher that runs the
# installed program and declares the quillory:// scheme, and both desktop
# validators content.
# Usage: cmake -DQC_BINARY_DIR=... -DQC_PREFIX=... -DQC_ICON_SIZES=... -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
set(dest ${QC_BINARY_DIR}/install-check)
file(REMOVE_RECURSE ${dest})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${QC_BINARY_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

string(REGEX REPLACE "^/" "" root "${QC_PREFIX}")
set(expected
  ${root}/bin/quillory-companion
  ${root}/share/applications/com.quillory.companion.desktop
  ${root}/share/man/man1/quillory-companion.1.gz
  ${root}/share/metainfo/com.quillory.companion.metainfo.xml)
foreach(size ${QC_ICON_SIZES})
  list(APPEND expected ${root}/share/icons/hicolor/${size}x${size}/apps/com.quillory.companion.png)
endforeach()
file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dest} ${dest}/*)
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found_text "${found}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "installed:\n  ${found_text}\nexpected:\n  ${expected_text}")
endif()

set(failures)
execute_process(COMMAND test -x ${dest}/${root}/bin/quillory-companion RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  list(APPEND failures "the program is not executable")
endif()
foreach(size ${QC_ICON_SIZES})
  # A PNG's width and height are the two big-endian words at offset 16.
  set(icon ${dest}/${root}/share/icons/hicolor/${size}x${size}/apps/com.quillory.companion.png)
  file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
  math(EXPR side "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REGEX REPLACE "^0x" "" side "${side}")
  string(LENGTH "${side}" digits)
  math(EXPR pad "8 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  if(NOT header STREQUAL "${zeros}${side}${zeros}${side}")
    list(APPEND failures "the ${size}x${size} icon is ${header} (hex width and height)")
  endif()
endforeach()
file(READ ${dest}/${root}/share/man/man1/quillory-companion.1.gz magic LIMIT 2 HEX)
if(NOT magic STREQUAL "1f8b")
  list(APPEND failures "the man page is not gzip-compressed")
endif()

set(launcher ${dest}/${root}/share/applications/com.quillory.companion.desktop)
file(STRINGS ${launcher} lines)
foreach(line "Exec=${QC_PREFIX}/bin/quillory-companion %u" "MimeType=x-scheme-handler/quillory;"
    "StartupWMClass=quillory-companion" "Icon=com.quillory.companion")
  if(NOT line IN_LIST lines)
    list(APPEND failures "the launcher lacks the line ${line}")
  endif()
endforeach()

foreach(check "desktop-file-validate;${launcher}"
    "appstreamcli;validate;--no-net;--pedantic;${dest}/${root}/share/metainfo/com.quillory.companion.metainfo.xml")
  execute_process(COMMAND ${check} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  list(GET check 0 tool)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${tool} failed:\n${out}")
  elseif(tool STREQUAL "desktop-file-validate" AND NOT out STREQUAL "")
    list(APPEND failures "${tool} warns:\n${out}")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "installed tree under ${dest} is complete and valid")
